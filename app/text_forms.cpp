/*
 * Turns raw bytes into printable text in two forms: a backslash form that can be read back, and a
 * JSON string literal. Escaping copies runs of plain bytes whole and spells out the byte that ends
 * each run; unescaping walks the text byte by byte and gives up at the first escape it does not
 * know.
 */
#include "text_forms.hpp"

#include <algorithm>
#include <array>

#include "integer_text.hpp"

namespace zqk {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The bytes that stand for themselves in escaped text: one load a byte, not three comparisons.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int byte = 32; byte < 127; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '\\';
    return plain;
}();

}  // namespace

std::string EscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
    // Runs of plain bytes go in at once: most lines have nothing to escape.
    const auto plain = [](char c) { return kPlain[static_cast<unsigned char>(c)]; };
    for (auto at = text.begin(); at != text.end();) {
        const auto run = std::find_if_not(at, text.end(), plain);
        out.append(at, run);
        if (run == text.end()) break;
        const char c = *run;
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            // Both digits are written even for small bytes, so the reader knows where the escape
            // ends: 27 gives 1 and 11, which is \x1B.
            out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
        }
        at = run + 1;
    }
}

std::optional<std::string> UnescapeText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case 'r':
                out += '\r';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
                out += '\\';
                break;
            case 'x': {
                // i stands on the x, so both digits are there only if i + 2 is still inside the
                // text. A failed first digit leaves low at -1, which one test then catches. The
                // digits 1 and B make 1 * 16 + 11 = 27.
                int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
                int low = high >= 0 ? HexValue(text[i + 2]) : -1;
                if (low < 0) return std::nullopt;
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return out;
}

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += {'\\', c};
        } else if (byte < 32 || byte >= 127) {
            out += {'\\', 'u', '0', '0', kHexLower[byte >> 4], kHexLower[byte & 15]};
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace zqk
