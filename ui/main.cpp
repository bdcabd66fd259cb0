#include <cstdio>
#include <string_view>
#include <vector>

#include "headless.hpp"
#include "options.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    zqk::ProgramOptions options;
    try {
        options = zqk::ParseOptions(args);
    } catch (const zqk::UsageError& e) {
        std::fprintf(stderr, "zqk3907-sim: %s\n", e.what());
        return 2;
    }
    if (options.help) return std::fputs(zqk::HelpText().c_str(), stdout), 0;
    if (options.version) return std::fputs(zqk::VersionText().c_str(), stdout), 0;
    return zqk::RunHeadless(options, stdout, stderr);
}
