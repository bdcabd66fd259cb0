#include "instrument.hpp"

#include <array>
#include <type_traits>

#include "interpreter.hpp"

namespace zqk {

std::string_view ModeName(std::int32_t code) {
    static constexpr std::array<std::string_view, 7> names = {"",      "C1-C2",    "R1-R2", "C1,C2",
                                                              "R1,R2", "R1 or R2", "CAM"};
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

constexpr std::array<FieldInfo, 23> kFields = {{
    {"A0", Text<&dev::A0>, Set<&dev::A0>, true},
    {"A1", Text<&dev::A1>, Set<&dev::A1>, true},
    {"A2", Text<&dev::A2>, Set<&dev::A2>, true},
    {"A3", Text<&dev::A3>, Set<&dev::A3>, true},
    {"F1", Text<&dev::F1>, Set<&dev::F1>, true},
    {"F2", Text<&dev::F2>, Set<&dev::F2>, true},
    {"Running", Text<&dev::Running>, Set<&dev::Running>, true},
    {"Elapsed", Text<&dev::Elapsed>, Set<&dev::Elapsed>, false},
    {"Total", Text<&dev::Total>, Set<&dev::Total>, true},
    {"HV1", Text<&dev::HV1>, Set<&dev::HV1>, true},
    {"HV2", Text<&dev::HV2>, Set<&dev::HV2>, true},
    {"K0", Text<&dev::K0>, Set<&dev::K0>, true},
    {"K1", Text<&dev::K1>, Set<&dev::K1>, true},
    {"K2", Text<&dev::K2>, Set<&dev::K2>, true},
    {"K3", Text<&dev::K3>, Set<&dev::K3>, true},
    {"K4", Text<&dev::K4>, Set<&dev::K4>, true},
    {"Mode", Text<&dev::Mode>, Set<&dev::Mode>, true},
    {"RandR1", Text<&dev::RandR1>, Set<&dev::RandR1>, false},
    {"RandR2", Text<&dev::RandR2>, Set<&dev::RandR2>, false},
    {"Reading1", Text<&dev::Reading1>, Set<&dev::Reading1>, false},
    {"Reading2", Text<&dev::Reading2>, Set<&dev::Reading2>, false},
    {"Reading3", Text<&dev::Reading3>, Set<&dev::Reading3>, false},
    {"Reading4", Text<&dev::Reading4>, Set<&dev::Reading4>, false},
}};

}  // namespace

std::span<const FieldInfo> Fields() {
    return kFields;
}

const FieldInfo* FindField(std::string_view name) {
    for (const FieldInfo& field : kFields) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

}  // namespace zqk
