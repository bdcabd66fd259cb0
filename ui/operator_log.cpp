#include "operator_log.hpp"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

namespace zqk {

OperatorLog::OperatorLog(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

template <typename Append>
void OperatorLog::AtTheEnd(Append append) {
    QScrollBar* bar = verticalScrollBar();
    // Following while the last line is in view, wherever the bar stands.
    const QTextBlock last = document()->lastBlock();
    const bool following =
        blockBoundingGeometry(last).translated(contentOffset()).top() < viewport()->height();
    // Appended through a cursor of its own, so the operator's cursor and selection stay put.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.beginEditBlock();
    append(end);
    end.endEditBlock();
    if (following) bar->setValue(bar->maximum());
}

void OperatorLog::AppendLines(const QStringList& lines) {
    if (lines.isEmpty()) return;
    AtTheEnd([&](QTextCursor& end) {
        QTextCharFormat plain;
        for (const QString& line : lines) {
            if (!document()->isEmpty()) end.insertBlock(QTextBlockFormat(), plain);
            end.insertText(line, plain);
        }
    });
}

void OperatorLog::AppendNotice(const QString& text) {
    AtTheEnd([&](QTextCursor& end) {
        QTextCharFormat grey;
        grey.setForeground(palette().color(QPalette::Disabled, QPalette::Text));
        grey.setFontItalic(true);
        if (!document()->isEmpty()) end.insertBlock(QTextBlockFormat(), grey);
        end.insertText(kNoticeMark + text, grey);
    });
}

}  // namespace zqk
