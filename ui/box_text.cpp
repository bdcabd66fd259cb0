#include "box_text.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QLocale>

namespace zqk {

namespace {

// Wider than this, a word the box cannot break runs off its edge.
constexpr qsizetype kMostShown = 100;
constexpr qsizetype kShownHead = 55;
constexpr qsizetype kShownTail = 40;

QString Byte(unsigned char byte, const QFontMetrics& font) {
    char32_t picture = 0;
    if (byte < 0x20) picture = 0x2400 + byte;
    if (byte == 0x7F) picture = 0x2421;
    // A picture the box's font lacks would be an empty square.
    if (picture != 0 && font.inFontUcs4(picture)) return QString::fromUcs4(&picture, 1);
    const bool drawn =
        byte >= 0x20 && byte != 0x7F && !(byte >= 0x80 && byte <= 0xA0) && byte != 0xAD;
    if (drawn) return QString(QChar(byte));
    return QStringLiteral("\u27E8%1\u27E9").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

QString BoxText(std::string_view message) {
    const QFontMetrics font(QApplication::font("QMessageBox"));
    QString shown;
    shown.reserve(static_cast<qsizetype>(message.size()));
    for (char c : message) shown += Byte(static_cast<unsigned char>(c), font);
    if (shown.size() <= kMostShown) return shown;
    return shown.left(kShownHead) + QStringLiteral(" \u2026 ") + shown.right(kShownTail) +
           QStringLiteral("\n(cut in the middle: %1 characters in all)")
               .arg(QLocale(QLocale::English).toString(shown.size()));
}

}  // namespace zqk
