#pragma once

#include <QString>

#include <string_view>

namespace zqk {

// A message as the error box shows it: its bytes as they came, one character each, where they
// can be drawn; a control byte as its picture (CR as U+240D) and a byte that has none as its
// value in angle brackets; a long message cut in its middle, saying so.
QString BoxText(std::string_view message);

}  // namespace zqk
