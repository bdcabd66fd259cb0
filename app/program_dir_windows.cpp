#include <windows.h>

#include <vector>

#include "program_dir.hpp"

namespace zqk {

std::filesystem::path ProgramDir() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size())
            return std::filesystem::path(std::wstring(path.data(), n)).parent_path();
        // Cut short: a longer path than MAX_PATH, which Windows allows.
        path.resize(path.size() * 2);
    }
}

}  // namespace zqk
