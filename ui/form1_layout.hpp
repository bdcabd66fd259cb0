#pragma once

#include <QColor>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QString>

class QLabel;

namespace zqk {

inline const QColor clRed(255, 0, 0);
inline const QColor clGreen(0, 128, 0);

// A label's new text; labels size themselves to it.
void SetCaption(QLabel* label, const QString& text);
void SetPanelColour(QLabel* panel, const QColor& colour);

// Where a window's client area goes, its frame around it: at `designed` on the first of the
// screens' free areas (the window's own first) where it fits whole, or as near as that screen
// allows; on a screen too small for it, with the right end of its title bar, and so its close
// button, on the screen.
QPoint PlaceWindow(const QRect& designed, const QMargins& frame, const QList<QRect>& screens);

}  // namespace zqk
