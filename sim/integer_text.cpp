#include "integer_text.hpp"

#include <limits>

namespace zqk {

ConvertError::ConvertError(std::string_view text)
    : std::runtime_error("'" + std::string(text) + "' is not a valid integer value"),
      message_("'" + std::string(text) + "' is not a valid integer value") {}

namespace {

// Reads digits in the given base up to limit; nullopt for no digits, a stray byte or overflow.
std::optional<std::uint64_t> ReadDigits(std::string_view digits, int base, std::uint64_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        int d = HexValue(c);
        if (d < 0 || d >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > limit) return std::nullopt;
    }
    return value;
}

}  // namespace

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::int32_t> ParseInt(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::size_t prefix = 0;
    if (!s.empty() && (s[0] == '$' || s[0] == 'x' || s[0] == 'X')) {
        prefix = 1;
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        prefix = 2;
    }
    if (prefix > 0) {
        auto pattern = ReadDigits(s.substr(prefix), 16, std::numeric_limits<std::uint32_t>::max());
        if (!pattern) return std::nullopt;
        auto bits = static_cast<std::uint32_t>(*pattern);
        if (negative) bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }
    const std::uint64_t magnitudeLimit = negative ? 2147483648ULL : 2147483647ULL;
    auto magnitude = ReadDigits(s, 10, magnitudeLimit);
    if (!magnitude) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                              : static_cast<std::int64_t>(*magnitude));
}

std::int32_t StrToInt(std::string_view text) {
    auto value = ParseInt(text);
    if (!value) throw ConvertError(text);
    return *value;
}

std::string ShownMessage(std::string_view message) {
    std::string shown(message);
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) > '.') shown += '.';
    return shown;
}

}  // namespace zqk
