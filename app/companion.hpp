#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqk {

// A program or library that comes with zqk3907-sim: beside the running program (a build tree),
// else where the package installs it; empty when neither has it.
std::optional<std::string> FindCompanion(std::string_view name);
// Where FindCompanion looks, in order.
std::vector<std::string> CompanionPlaces(std::string_view name);

}  // namespace zqk
