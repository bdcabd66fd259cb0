/*
 * Completes a bare pipe name; a name already complete stays unchanged.
 */
#include "named_pipe_windows.hpp"

namespace zqk {

std::string PipePath(const std::string& name) {
    const std::string prefix = "\\\\.\\pipe\\";
    return name.starts_with(prefix) ? name : prefix + name;
}

}  // namespace zqk
