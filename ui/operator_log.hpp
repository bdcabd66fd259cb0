#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

namespace zqk {

// The contrast of two colours as the web's accessibility guidelines reckon it: from 1 (the
// same) to 21 (black on white); 4.5 is the least for text to be read with ease.
double ContrastRatio(const QColor& a, const QColor& b);

// The log, Memo1: every line the host sent, one to a line with its control bytes shown, and the
// program's own notices, greyed and marked so that none passes for a host's line. It follows its
// end unless the operator has scrolled up to read; Tab leaves it, as it leaves any control.
class OperatorLog final : public QPlainTextEdit {
    Q_OBJECT
  public:
    // What a notice starts with.
    static inline const QString kNoticeMark = QStringLiteral("# ");

    explicit OperatorLog(QWidget* parent);

    // Lines as the host sent them (already made readable), at the end.
    void AppendLines(const QStringList& lines);
    void AppendNotice(const QString& text);
    // The notices' grey: between the text's colour and the background's, and readable on it.
    QColor NoticeColour() const;

  protected:
    // Plain text, made straight from the document: a copy of a long log's rich text would stop
    // the window for seconds, and the log is text anyway.
    QMimeData* createMimeDataFromSelection() const override;

  private:
    template <typename Append>
    void AtTheEnd(Append append);
};

}  // namespace zqk
