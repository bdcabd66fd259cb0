// The "T" argument's conversion against a reference written from the rules: an optional sign,
// then decimal digits within int32, or "$", "x", "X", "0x" or "0X" and 1 to 32 bits of
// hexadecimal taken as a bit pattern that "-" negates. Nothing else, not even a trailing space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "integer_text.hpp"

namespace zqk {
namespace {

bool AllOf(std::string_view s, std::string_view allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Digits without their leading zeros; "0" for zero.
std::string_view Significant(std::string_view digits) {
    auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : digits.substr(first);
}

std::optional<std::int32_t> Reference(std::string_view s) {
    bool negative = false;
    if (s.starts_with('+') || s.starts_with('-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::optional<std::string_view> hex;
    for (std::string_view prefix : {"$", "x", "X", "0x", "0X"}) {
        if (s.starts_with(prefix)) hex = s.substr(prefix.size());
    }
    if (hex) {
        if (!AllOf(*hex, "0123456789abcdefABCDEF")) return std::nullopt;
        std::string_view digits = Significant(*hex);
        if (digits.size() > 8) return std::nullopt;
        const auto pattern =
            static_cast<std::uint32_t>(std::stoul(std::string(digits), nullptr, 16));
        return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
    }
    if (!AllOf(s, "0123456789")) return std::nullopt;
    std::string_view digits = Significant(s);
    if (digits.size() > 10) return std::nullopt;
    const long long magnitude = std::stoll(std::string(digits));
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> want = Reference(text);
    std::optional<std::int32_t> got;
    try {
        got = StrToInt(text);
    } catch (const ConvertError& error) {
        // Every byte of the argument, a NUL too, is in the message.
        fuzz::Require(error.message() == "'" + std::string(text) + "' is not a valid integer value",
                      "the message names the argument whole");
    }
    fuzz::Require(got == want, "StrToInt agrees with the reference");
    return 0;
}
