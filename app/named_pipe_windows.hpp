#pragma once

#include <string>

namespace zqk {

// The control endpoint's pipe: a path given as \\.\pipe\NAME is taken as it is, a bare NAME
// becomes \\.\pipe\NAME.
std::string PipePath(const std::string& name);

}  // namespace zqk
