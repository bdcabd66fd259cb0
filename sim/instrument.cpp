/*
 * Turns the members of dev into a constant table of named fields, so that callers can read, set
 * and compare them by name or in a loop. Each row holds plain function pointers, made by
 * instantiating the templates below for one member. InstrumentSide::NoteChanges walks the table
 * through Fields() to tell which watched values changed.
 */
#include "instrument.hpp"

#include <array>
#include <type_traits>

#include "integer_text.hpp"

namespace zqk {

std::string_view ModeName(std::int32_t code) {
    static constexpr std::array<std::string_view, 7> names = {"",      "C1-C2",    "R1-R2", "C1,C2",
                                                              "R1,R2", "R1 or R2", "CAM"};
    // The sign is tested before the cast, since -1 would become a huge index. Code 5 gives "R1 or
    // R2"; 7 gives an empty name.
    return code >= 0 && code < static_cast<std::int32_t>(names.size())
               ? names[static_cast<std::size_t>(code)]
               : std::string_view();
}

namespace {

template <auto Member>
std::string Text(const dev& d) {
    const auto& value = d.*Member;
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
        return value;
    } else {
        return std::to_string(value);
    }
}

// The member's type picks the branch at compile time. On false the member keeps its old value.
template <auto Member>
bool Set(dev& d, std::string_view text) {
    auto& value = d.*Member;
    using Value = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<Value, bool>) {
        if (text != "true" && text != "false") return false;
        value = text == "true";
    } else if constexpr (std::is_same_v<Value, std::string>) {
        value = text;
    } else {
        // As the host's T takes a number, so that a test may set what the host may send.
        auto parsed = ParseInt(text);
        if (!parsed) return false;
        value = *parsed;
    }
    return true;
}

template <auto Member>
bool Same(const dev& a, const dev& b) {
    return a.*Member == b.*Member;
}

template <auto Member>
constexpr FieldInfo Field(std::string_view name, bool watched) {
    return {name, Text<Member>, Set<Member>, Same<Member>, watched};
}

// Row order is the order in which NoteChanges reports changes. The size must match the rows: with
// too few, the last entries would hold null function pointers.
constexpr std::array<FieldInfo, 23> kFields = {{
    Field<&dev::A0>("A0", true),
    Field<&dev::A1>("A1", true),
    Field<&dev::A2>("A2", true),
    Field<&dev::A3>("A3", true),
    Field<&dev::F1>("F1", true),
    Field<&dev::F2>("F2", true),
    Field<&dev::Running>("Running", true),
    Field<&dev::Elapsed>("Elapsed", false),
    Field<&dev::Total>("Total", true),
    Field<&dev::HV1>("HV1", true),
    Field<&dev::HV2>("HV2", true),
    Field<&dev::K0>("K0", true),
    Field<&dev::K1>("K1", true),
    Field<&dev::K2>("K2", true),
    Field<&dev::K3>("K3", true),
    Field<&dev::K4>("K4", true),
    Field<&dev::Mode>("Mode", true),
    Field<&dev::RandR1>("RandR1", false),
    Field<&dev::RandR2>("RandR2", false),
    Field<&dev::Reading1>("Reading1", false),
    Field<&dev::Reading2>("Reading2", false),
    Field<&dev::Reading3>("Reading3", false),
    Field<&dev::Reading4>("Reading4", false),
}};

}  // namespace

std::span<const FieldInfo> Fields() {
    return kFields;
}

// Matches the exact name, case included. The pointer stays valid for the whole program; an unknown
// name gives null.
const FieldInfo* FindField(std::string_view name) {
    for (const FieldInfo& field : kFields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

}  // namespace zqk
