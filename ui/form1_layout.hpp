#pragma once

#include <QColor>
#include <QString>

class QLabel;

namespace zqk {

inline const QColor clRed(255, 0, 0);
inline const QColor clGreen(0, 128, 0);

// A label's new text; labels size themselves to it.
void SetCaption(QLabel* label, const QString& text);
void SetPanelColour(QLabel* panel, const QColor& colour);

}  // namespace zqk
