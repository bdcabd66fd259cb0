#include "box_text.hpp"

#include <QLocale>

namespace zqk {

namespace {

// Wider than this, a word the box cannot break runs off its edge.
constexpr qsizetype kMostShown = 100;
constexpr qsizetype kShownHead = 55;
constexpr qsizetype kShownTail = 40;

// The toolkit draws a control picture from any font that has one.
QString Byte(unsigned char byte) {
    if (byte < 0x20) return QString(QChar(0x2400 + byte));
    if (byte == 0x7F) return QString(QChar(0x2421));
    const bool drawn =
        byte >= 0x20 && byte != 0x7F && !(byte >= 0x80 && byte <= 0xA0) && byte != 0xAD;
    if (drawn) return QString(QChar(byte));
    return QStringLiteral("\u27E8%1\u27E9").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

QString BoxText(std::string_view message) {
    QString shown;
    shown.reserve(static_cast<qsizetype>(message.size()));
    for (char c : message) shown += Byte(static_cast<unsigned char>(c));
    if (shown.size() <= kMostShown) return shown;
    return shown.left(kShownHead) + QStringLiteral(" \u2026 ") + shown.right(kShownTail) +
           QStringLiteral("\n(cut in the middle: %1 characters in all)")
               .arg(QLocale(QLocale::English).toString(shown.size()));
}

}  // namespace zqk
