#pragma once

#include <filesystem>

namespace zqk {

// The folder of the running program; empty when the system does not say.
std::filesystem::path ProgramDir();

}  // namespace zqk
