/*
 * Finds the program's folder through the /proc/self/exe link, and gives an empty path when that
 * cannot be read.
 */
#include <unistd.h>

#include <array>

#include "program_dir.hpp"

namespace zqk {

std::filesystem::path ProgramDir() {
    std::array<char, 4096> path{};
    // readlink writes no closing zero, so n alone sets the string's length.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(path.data(), static_cast<std::size_t>(n)))
        .parent_path();
}

}  // namespace zqk
