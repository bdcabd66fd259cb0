// Arbitrary bytes through the forms that the log, the control protocol and the transcript write
// them in: EscapeText makes one line of printable ASCII that UnescapeText turns back into the
// bytes, and JsonString makes a JSON string, printable ASCII too, that a JSON parser reads back
// as the same bytes, each \u00XX one byte.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "text_forms.hpp"

namespace zqk {
namespace {

bool Printable(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c < 127; });
}

// The bytes behind the parser's UTF-8: JsonString writes no code point past U+00FF, so each
// is one byte, or else the string did not come from it.
std::optional<std::string> Latin1(std::string_view utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            bytes += static_cast<char>(lead);
            continue;
        }
        if ((lead != 0xC2 && lead != 0xC3) || i + 1 == utf8.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(utf8[++i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
    }
    return bytes;
}

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string escaped = EscapeText(bytes);
    Require(Printable(escaped), "EscapeText writes printable ASCII only");
    Require(UnescapeText(escaped) == bytes, "UnescapeText gives back what EscapeText took");

    const std::string json = JsonString(bytes);
    Require(Printable(json), "JsonString writes printable ASCII only");
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    Require(parsed.is_string(), "JsonString is a JSON string");
    Require(Latin1(parsed.get_ref<const std::string&>()) == bytes,
            "the JSON string reads back as the bytes");

    // The bytes taken as escaped text, as the control protocol's set takes a value.
    if (const auto unescaped = UnescapeText(bytes)) {
        Require(unescaped->size() <= bytes.size(), "unescaping never lengthens");
        Require(bytes.find('\\') != std::string_view::npos || *unescaped == bytes,
                "text without a backslash is its own value");
    } else {
        Require(bytes.find('\\') != std::string_view::npos, "only a backslash can be stray");
    }
    return 0;
}
