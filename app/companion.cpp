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

std::vector<std::string> CompanionPlaces(std::string_view name) {
    const std::filesystem::path dir = ProgramDir();
    if (dir.empty()) return {};
    return {(dir / name).string(), (dir / ZQK_COMPANION_DIR / name).lexically_normal().string()};
}

std::optional<std::string> FindCompanion(std::string_view name) {
    for (const std::string& place : CompanionPlaces(name)) {
        if (access(place.c_str(), R_OK) == 0) return place;
    }
    return std::nullopt;
}

}  // namespace zqk
