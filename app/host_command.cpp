#include "host_command.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zqk {

namespace {

constexpr const char* kLibrary = "libzqk3907-host.so";

bool Readable(const std::string& path) {
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

std::string ProgramDirectory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// Next to the program, where it is installed beside it, or in the build tree it came from.
std::vector<std::string> LibraryPlaces() {
    const std::string dir = ProgramDirectory();
    std::vector<std::string> places = {dir + "/" + kLibrary,
                                       dir + "/" + ZQK_HOST_LIB_INSTALLED};
#ifdef ZQK_HOST_LIB_BUILD
    places.push_back(ZQK_HOST_LIB_BUILD);
#endif
    return places;
}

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

    std::string library;
    for (const std::string& place : LibraryPlaces()) {
        if (Readable(place)) {
            // Whole and plain: the command may change its directory before anything loads it.
            char* resolved = realpath(place.c_str(), nullptr);
            library = resolved != nullptr ? resolved : place;
            free(resolved);
            break;
        }
    }
    if (library.empty()) {
        std::string looked;
        for (const std::string& place : LibraryPlaces()) looked += "\n  " + place;
        std::fprintf(err, "zqk3907-sim: host: cannot find %s; looked at:%s\n", kLibrary,
                     looked.c_str());
        return 1;
    }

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
