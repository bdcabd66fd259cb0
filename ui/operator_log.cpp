/*
 * Appends received lines and notices to a text edit and keeps the operator's edits in an undo
 * history apart from them. A document change reaches Noted, which widens the range in touched_ and
 * queues TakeEdit; that rolls the document back and forward to capture the text before and after,
 * and files the result in undo_. Undo and Redo carry an Edit between undo_ and redo_ and put its
 * text back through Replace. These edits are plain character offsets, so a pending one is taken in
 * before lines are appended or history is replayed, and quiet_ makes Noted ignore the log's own
 * changes.
 */
#include "operator_log.hpp"

#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zqk {

namespace {

double Luminance(const QColor& colour) {
    // Undoes the sRGB curve, since the weights below apply to linear light: a channel of 0.45
    // becomes about 0.17.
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
    // Sorting the two first makes the argument order irrelevant, and the 0.05 keeps the divisor
    // above zero for black: white on black gives 1.05 / 0.05 = 21.
    const auto [dark, light] = std::minmax({Luminance(a), Luminance(b)});
    return (light + 0.05) / (dark + 0.05);
}

OperatorLog::OperatorLog(QWidget* parent) : QPlainTextEdit(parent) {
    setTabChangesFocus(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    connect(document(), &QTextDocument::contentsChange, this, &OperatorLog::Noted);
}

template <typename Append>
void OperatorLog::AtTheEnd(Append append) {
    // What the operator did before these lines came is theirs to undo.
    TakeEdit();
    QScrollBar* bar = verticalScrollBar();
    // Following while the last line is in view, wherever the bar stands.
    const QTextBlock last = document()->lastBlock();
    qreal lastLineTop = blockBoundingGeometry(last).translated(contentOffset()).top();
    if (const QTextLayout* layout = last.layout(); layout && layout->lineCount() > 0) {
        lastLineTop += layout->lineAt(layout->lineCount() - 1).y();
    }
    const bool following = lastLineTop < viewport()->height();
    // Appended through a cursor of its own, so the operator's cursor and selection stay put...
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    const QTextCursor mine = textCursor();
    // Kept as numbers, because a cursor standing at the end moves along with text inserted there.
    const int oldEnd = end.position();
    const int mineFrom = mine.anchor();
    const int mineTo = mine.position();
    // ...and out of the document's undo stack, which would take the lines back out.
    quiet_ = true;
    // Switching undo off also empties the document's own stacks, so an edit not yet taken in by
    // TakeEdit would be lost here.
    document()->setUndoRedoEnabled(false);
    end.beginEditBlock();
    append(end);
    end.endEditBlock();
    document()->setUndoRedoEnabled(true);
    quiet_ = false;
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
    // The maximum is read only now, as the appended lines have raised it; whether to follow had to
    // be settled before them.
    if (following) bar->setValue(bar->maximum());
}

void OperatorLog::AppendLine(QTextCursor& end, const QString& line, const QTextCharFormat& format) {
    // A paragraph's user state counts the log lines in it; a new document's first has none.
    QTextBlock last = end.block();
    // Qt gives a block the state -1 until one is set, so a paragraph the operator typed is never
    // joined by a log line. Sixteen lines fill a paragraph, and the seventeenth opens the next
    // with a count of 1.
    const int lines = last.userState();
    if (lines < 0 && document()->characterCount() == 1) {
        end.insertText(line, format);
        last.setUserState(1);
    } else if (lines > 0 && lines < kLinesAParagraph) {
        end.insertText(QChar(QChar::LineSeparator) + line, format);
        last.setUserState(lines + 1);
    } else {
        // Fresh formats keep the look of the paragraph before, such as a notice's italics, out of
        // the new one.
        end.insertBlock(QTextBlockFormat(), QTextCharFormat());
        end.insertText(line, format);
        end.block().setUserState(1);
    }
}

QMimeData* OperatorLog::createMimeDataFromSelection() const {
    auto* text = new QMimeData;
    text->setText(textCursor()
                      .selectedText()
                      .replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
                      .replace(QChar::LineSeparator, QLatin1Char('\n')));
    return text;
}

void OperatorLog::AppendLines(const QStringList& lines) {
    if (lines.isEmpty()) return;
    AtTheEnd([&](QTextCursor& end) {
        const QTextCharFormat plain;
        for (const QString& line : lines) AppendLine(end, line, plain);
    });
}

void OperatorLog::AppendNotice(const QString& text) {
    AtTheEnd([&](QTextCursor& end) {
        QTextCharFormat grey;
        grey.setForeground(NoticeColour());
        grey.setFontItalic(true);
        AppendLine(end, kNoticeMark + text, grey);
    });
}

QString OperatorLog::LastLine() const {
    const QString text = document()->lastBlock().text();
    // With no separator lastIndexOf gives -1, so mid starts at 0 and returns the whole paragraph.
    return text.mid(text.lastIndexOf(QChar(QChar::LineSeparator)) + 1);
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

void OperatorLog::Noted(int position, int /*removed*/, int added) {
    if (quiet_) return;
    // Counted from the end, so that the figure holds both before and after the edit. Typing x
    // after the a of "abc" gives 5 characters with the closing separator, position 1 and 1 added,
    // which leaves 3 untouched.
    const int untouched = std::max(0, document()->characterCount() - position - added);
    if (touched_) {
        // Taking the smaller of each makes one range that covers all the changes since the last
        // TakeEdit.
        touched_->from = std::min(touched_->from, position);
        touched_->untouchedAtEnd = std::min(touched_->untouchedAtEnd, untouched);
        return;
    }
    touched_ = Touched{std::max(0, position), untouched};
    // Once the edit is whole: the event that made it may change the document again.
    QMetaObject::invokeMethod(this, &OperatorLog::TakeEdit, Qt::QueuedConnection);
}

void OperatorLog::TakeEdit() {
    if (!touched_) return;
    // Emptied at once, so a queued call that comes after a direct one finds nothing to do.
    const Touched touched = *std::exchange(touched_, std::nullopt);
    QTextDocument* document = this->document();
    if (!document->isUndoAvailable()) return;
    quiet_ = true;
    const QTextCursor mine = textCursor();
    const int value = verticalScrollBar()->value();
    const int across = horizontalScrollBar()->value();
    // The touched part as it is now, and, by the document's own undo, as it was.
    Edit edit;
    edit.from = touched.from;
    // Run once on each state of the document. For x typed into "abc" it spans 1 to 5 - 3 = 2 after
    // the edit, and 1 to 4 - 3 = 1, an empty part, once undone.
    auto touchedPart = [&](int& length) {
        const int last = document->characterCount() - 1;
        const int from = std::min(touched.from, last);
        const int to = std::clamp(document->characterCount() - touched.untouchedAtEnd, from, last);
        QTextCursor part(document);
        part.setPosition(from);
        part.setPosition(to, QTextCursor::KeepAnchor);
        length = to - from;
        return part.selection();
    };
    edit.after = touchedPart(edit.afterLength);
    while (document->isUndoAvailable()) document->undo();
    edit.before = touchedPart(edit.beforeLength);
    while (document->isRedoAvailable()) document->redo();
    // Leaves the document's stack empty, so that the next full rollback reaches back only to this
    // point.
    document->clearUndoRedoStacks();
    if (textCursor() != mine) setTextCursor(mine);
    verticalScrollBar()->setValue(value);
    horizontalScrollBar()->setValue(across);
    quiet_ = false;

    if (edit.beforeLength == 0 && edit.afterLength == 0) return;
    // A new edit makes the undone ones obsolete, as their offsets belong to a text that is gone.
    // An edit that changed no length from zero returned above and leaves them alone.
    redo_.clear();
    // Typing goes back as a whole, as far as the last line break.
    if (!undo_.empty()) {
        Edit& previous = undo_.back();
        // Joins pure insertions that touch: one character at 5, then one at 6, become a single
        // edit from 5 with length 2. An edit with a line break starts its own entry, which later
        // typing may extend.
        const bool typedOn = previous.beforeLength == 0 && edit.beforeLength == 0 &&
                             edit.from == previous.from + previous.afterLength &&
                             !edit.after.toPlainText().contains(QLatin1Char('\n'));
        if (typedOn) {
            QTextCursor both(document);
            both.setPosition(previous.from);
            both.setPosition(edit.from + edit.afterLength, QTextCursor::KeepAnchor);
            previous.after = both.selection();
            previous.afterLength += edit.afterLength;
            return;
        }
    }
    undo_.push_back(std::move(edit));
}

// Swaps one side of an Edit for the other. The length must be that of the text now in place:
// afterLength when undoing, beforeLength when redoing. Positions are held to the last one a cursor
// can take.
void OperatorLog::Replace(int from, int length, const QTextDocumentFragment& with) {
    QTextDocument* document = this->document();
    const int last = document->characterCount() - 1;
    QTextCursor cursor(document);
    cursor.setPosition(std::min(from, last));
    cursor.setPosition(std::min(from + length, last), QTextCursor::KeepAnchor);
    quiet_ = true;
    document->setUndoRedoEnabled(false);
    cursor.beginEditBlock();
    cursor.removeSelectedText();
    if (!with.isEmpty()) cursor.insertFragment(with);
    cursor.endEditBlock();
    document->setUndoRedoEnabled(true);
    quiet_ = false;
    setTextCursor(cursor);
}

void OperatorLog::Undo() {
    // An edit still pending becomes the newest entry, and so the one undone.
    TakeEdit();
    if (undo_.empty()) return;
    Edit edit = std::move(undo_.back());
    undo_.pop_back();
    Replace(edit.from, edit.afterLength, edit.before);
    redo_.push_back(std::move(edit));
}

void OperatorLog::Redo() {
    // A pending edit clears redo_, so nothing is redone over it.
    TakeEdit();
    if (redo_.empty()) return;
    Edit edit = std::move(redo_.back());
    redo_.pop_back();
    Replace(edit.from, edit.beforeLength, edit.after);
    undo_.push_back(std::move(edit));
}

bool OperatorLog::CanUndo() const {
    // An edit waiting for the queued TakeEdit counts as well.
    return !undo_.empty() || touched_.has_value();
}

bool OperatorLog::CanRedo() const {
    return !redo_.empty();
}

void OperatorLog::TypePlain() {
    if (isReadOnly()) return;
    // What is typed over a selection takes its place in the typed look.
    if (QTextCursor cursor = textCursor(); cursor.hasSelection()) {
        // Must come before the format is set, which would otherwise restyle the selection. The
        // removal and the typing that follows widen the same touched_ range, so one undo restores
        // the selected text.
        cursor.removeSelectedText();
        setTextCursor(cursor);
    }
    setCurrentCharFormat(QTextCharFormat());
}

void OperatorLog::keyPressEvent(QKeyEvent* event) {
    // Caught before the base class, which would use the document's own stack.
    if (event->matches(QKeySequence::Undo)) {
        Undo();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Redo)) {
        Redo();
        event->accept();
        return;
    }
    const QString typed = event->text();
    const bool types = (!typed.isEmpty() && typed.at(0).isPrint()) ||
                       event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (types && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) TypePlain();
    QPlainTextEdit::keyPressEvent(event);
}

void OperatorLog::inputMethodEvent(QInputMethodEvent* event) {
    // Text still being composed changes neither selection nor format; only committed text does.
    if (!event->commitString().isEmpty()) TypePlain();
    QPlainTextEdit::inputMethodEvent(event);
}

void OperatorLog::insertFromMimeData(const QMimeData* source) {
    TypePlain();
    QPlainTextEdit::insertFromMimeData(source);
}

void OperatorLog::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu(event->pos());
    // The menu's undo and redo are this log's, as its keys are.
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-undo")) {
            // Drops the standard menu's link to the document's undo before this log's is
            // connected.
            action->disconnect();
            action->setEnabled(CanUndo());
            connect(action, &QAction::triggered, this, &OperatorLog::Undo);
        } else if (action->objectName() == QLatin1String("edit-redo")) {
            action->disconnect();
            action->setEnabled(CanRedo());
            connect(action, &QAction::triggered, this, &OperatorLog::Redo);
        }
    }
    // popup returns while the menu is still open, so the menu has to delete itself on closing.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace zqk
