#include "host_command.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "companion.hpp"

namespace zqk {

namespace {

constexpr const char* kLibrary = "libzqk3907-host.so";

int Usage(std::FILE* err, const std::string& why) {
    std::fprintf(err,
                 "zqk3907-sim: host: %s (usage: zqk3907-sim host [--port PATH]... -- COMMAND "
                 "[ARGS...])\n",
                 why.c_str());
    return 2;
}

}  // namespace

int RunHostCommand(std::span<const std::string_view> args, std::FILE* err) {
    std::vector<std::string> ports;
    std::size_t at = 0;
    for (; at < args.size(); ++at) {
        if (args[at] == "--") {
            ++at;
            break;
        }
        if (args[at] == "--port") {
            if (at + 1 >= args.size() || args[at + 1].empty()) {
                return Usage(err, "--port needs a device path");
            }
            ports.emplace_back(args[++at]);
            continue;
        }
        if (args[at].starts_with("-")) {
            return Usage(err, "unknown option '" + std::string(args[at]) + "'");
        }
        break;  // the command itself
    }
    if (at >= args.size()) return Usage(err, "no command to run");

    const std::optional<std::string> found = FindCompanion(kLibrary);
    if (!found) {
        std::string looked;
        for (const std::string& place : CompanionPlaces(kLibrary)) looked += "\n  " + place;
        std::fprintf(err, "zqk3907-sim: host: cannot find %s; looked at:%s\n", kLibrary,
                     looked.c_str());
        return 1;
    }
    // Whole and plain: the command may change its directory before anything loads it.
    char* resolved = realpath(found->c_str(), nullptr);
    const std::string library = resolved != nullptr ? resolved : *found;
    free(resolved);

    std::string preload = library;
    if (const char* before = getenv("LD_PRELOAD"); before != nullptr && *before != '\0') {
        preload += std::string(" ") + before;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::string named;
    for (const std::string& port : ports) named += port + "\n";
    if (ports.empty()) {
        unsetenv("ZQK3907_HOST_PORTS");
    } else {
        setenv("ZQK3907_HOST_PORTS", named.c_str(), 1);
    }

    // The command gets the signals as any program started from a shell does.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);

    std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const int error = errno;
    std::fprintf(err, "zqk3907-sim: host: cannot run %s: %s\n", argv[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

}  // namespace zqk
