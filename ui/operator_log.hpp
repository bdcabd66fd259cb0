#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTextDocumentFragment>

#include <optional>
#include <vector>

namespace zqk {

// The contrast of two colours as the web's accessibility guidelines reckon it: from 1 (the
// same) to 21 (black on white); 4.5 is the least for text to be read with ease.
double ContrastRatio(const QColor& a, const QColor& b);

// The log, Memo1: every line the host sent, one to a line with its control bytes shown, and the
// program's own notices, greyed and marked so that none passes for a host's line. It follows its
// end unless the operator has scrolled up to read; Tab leaves it, as it leaves any control.
//
// The log keeps every line it was given: undo and redo reach only what the operator typed,
// which looks like typed text wherever it goes. Lines are kept a few to a paragraph, so that
// a long log costs little more than its text.
class OperatorLog final : public QPlainTextEdit {
    Q_OBJECT
  public:
    // What a notice starts with.
    static inline const QString kNoticeMark = QStringLiteral("# ");
    // Lines kept in one paragraph of the document.
    static constexpr int kLinesAParagraph = 16;

    explicit OperatorLog(QWidget* parent);

    // Lines as the host sent them (already made readable), at the end.
    void AppendLines(const QStringList& lines);
    void AppendNotice(const QString& text);
    // The notices' grey: between the text's colour and the background's, and readable on it.
    QColor NoticeColour() const;
    // The log's last line, as it shows.
    QString LastLine() const;

    // The operator's own edits, newest first; received lines stay whatever is undone.
    void Undo();
    void Redo();
    bool CanUndo() const;
    bool CanRedo() const;

  protected:
    // Plain text, made straight from the document: a copy of a long log's rich text would stop
    // the window for seconds, and the log is text anyway.
    QMimeData* createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData* source) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // One edit of the operator's: the text from `from` before and after it.
    struct Edit {
        int from = 0;
        QTextDocumentFragment before;
        int beforeLength = 0;
        QTextDocumentFragment after;
        int afterLength = 0;
    };
    // The part of the document the operator's edits since the last TakeEdit touched: from
    // `from` to `untouchedAtEnd` characters before the end.
    struct Touched {
        int from;
        int untouchedAtEnd;
    };

    template <typename Append>
    void AtTheEnd(Append append);
    void AppendLine(QTextCursor& end, const QString& line, const QTextCharFormat& format);
    void Noted(int position, int removed, int added);
    // Moves the operator's last edit from the document's own undo stack, which would take the
    // received lines with it, to this log's.
    void TakeEdit();
    void Replace(int from, int length, const QTextDocumentFragment& with);
    // Typed text takes no notice's look.
    void TypePlain();

    // While the log itself changes the document, not the operator.
    bool quiet_ = false;
    std::optional<Touched> touched_;
    std::vector<Edit> undo_;
    std::vector<Edit> redo_;
};

}  // namespace zqk
