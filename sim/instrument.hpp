#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zqk {

// Everything the simulated instrument knows: the host's parameters, the measurement and the
// values it reports. It knows nothing of the line or the window.
struct dev {
    // Alarm values and fail rates, as the host sent them.
    std::string A0, A1, A2, A3;
    std::string F1, F2;
    bool Running = false;
    std::int32_t Elapsed = 0;
    std::int32_t Total = 0;
    // High voltages, factors and constants, as the host sent them.
    std::string HV1, HV2;
    std::string K0, K1, K2, K3, K4;
    // 0 until the host sets a mode, then 1 to 6.
    std::int32_t Mode = 0;
    std::int32_t RandR1 = 0;
    std::int32_t RandR2 = 0;
    std::string Reading1, Reading2, Reading3, Reading4;

    bool operator==(const dev&) const = default;
};

// The name the window shows for a mode code; empty for 0 and any code without a name.
std::string_view ModeName(std::int32_t code);

// A field of dev by name, with its value as text (numbers in decimal, Running as true/false).
struct FieldInfo {
    std::string_view name;
    std::string (*text)(const dev&);
    // Stores a value given as text; false when it is not of the field's type.
    bool (*set)(dev&, std::string_view);
    // Whether two states hold the same value in it, without making either's text.
    bool (*same)(const dev&, const dev&);
    // Changes of a watched field are reported as events; the others change every tick.
    bool watched;
};
std::span<const FieldInfo> Fields();
const FieldInfo* FindField(std::string_view name);

}  // namespace zqk
