/*
 * Looks for a companion file beside the running program, then under ZQK_COMPANION_DIR relative to
 * it, and returns the first one this process may read.
 */
#include "companion.hpp"

#include <unistd.h>

#include <filesystem>

#include "program_dir.hpp"

namespace zqk {

std::vector<std::string> CompanionPlaces(std::string_view name) {
    const std::filesystem::path dir = ProgramDir();
    // With no program directory there is nowhere to look, and FindCompanion returns nullopt.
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
