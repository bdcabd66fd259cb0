#include "companion.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>

namespace zqk {

namespace {

std::filesystem::path ProgramDir() {
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(path.data(), static_cast<std::size_t>(n)))
        .parent_path();
}

}  // namespace

std::optional<std::string> FindCompanion(std::string_view name) {
    const std::filesystem::path dir = ProgramDir();
    if (dir.empty()) return std::nullopt;
    for (const std::filesystem::path& candidate :
         {dir / name, dir / ZQK_COMPANION_DIR / name}) {
        if (access(candidate.c_str(), F_OK) == 0) return candidate.lexically_normal().string();
    }
    return std::nullopt;
}

}  // namespace zqk
