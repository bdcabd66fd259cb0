#include "operator_log.hpp"

#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include <algorithm>
#include <cmath>

namespace zqk {

namespace {

double Luminance(const QColor& colour) {
    auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

QColor Mixed(const QColor& from, const QColor& to, double share) {
    auto mix = [&](float a, float b) { return a + static_cast<float>(share) * (b - a); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()));
}

// Comfortably readable, and still far enough from the text's colour to tell notices apart.
constexpr double kLeastContrast = 4.5;

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    const auto [dark, light] = std::minmax({Luminance(a), Luminance(b)});
    return (light + 0.05) / (dark + 0.05);
}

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
    // Appended through a cursor of its own, so the operator's cursor and selection stay put...
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    const QTextCursor mine = textCursor();
    const int oldEnd = end.position();
    const int mineFrom = mine.anchor();
    const int mineTo = mine.position();
    end.beginEditBlock();
    append(end);
    end.endEditBlock();
    // ...but one that reached the end would take in the new lines: it ends where it did.
    if (mine.hasSelection() && std::max(mineFrom, mineTo) == oldEnd) {
        QTextCursor kept(document());
        kept.setPosition(mineFrom);
        kept.setPosition(mineTo, QTextCursor::KeepAnchor);
        // Without scrolling to the cursor, as setting it would.
        const int value = bar->value();
        const int across = horizontalScrollBar()->value();
        setTextCursor(kept);
        bar->setValue(value);
        horizontalScrollBar()->setValue(across);
    }
    if (following) bar->setValue(bar->maximum());
}

QMimeData* OperatorLog::createMimeDataFromSelection() const {
    auto* text = new QMimeData;
    text->setText(
        textCursor().selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
    return text;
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
        grey.setForeground(NoticeColour());
        grey.setFontItalic(true);
        if (!document()->isEmpty()) end.insertBlock(QTextBlockFormat(), grey);
        end.insertText(kNoticeMark + text, grey);
    });
}

QColor OperatorLog::NoticeColour() const {
    const QColor text = palette().color(QPalette::Text);
    const QColor background = palette().color(QPalette::Base);
    // As grey as the background lets it be read.
    for (double share = 0.45; share > 0; share -= 0.05) {
        const QColor grey = Mixed(text, background, share);
        if (ContrastRatio(grey, background) >= kLeastContrast) return grey;
    }
    return text;
}

}  // namespace zqk
