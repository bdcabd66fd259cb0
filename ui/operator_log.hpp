#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

namespace zqk {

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

  private:
    template <typename Append>
    void AtTheEnd(Append append);
};

}  // namespace zqk
