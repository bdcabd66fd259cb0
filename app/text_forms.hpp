#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zqk {

// Bytes as one line of readable text: bytes below 32, 127 and above, and the backslash escaped
// as \r \n \t \\ or \xHH.
std::string EscapeText(std::string_view text);
// The same, added to out.
[[gnu::hot]] void AppendEscaped(std::string& out, std::string_view text);
// The bytes that EscapeText wrote; nullopt for a stray backslash.
std::optional<std::string> UnescapeText(std::string_view text);

// A JSON string literal of bytes: control bytes, DEL and bytes above it as \u00XX.
std::string JsonString(std::string_view bytes);

}  // namespace zqk
