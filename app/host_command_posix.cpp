#include "host_command.hpp"

#include <elf.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

// The file execvp would run for command: as named when it holds a slash, else the first
// executable one on PATH; empty when there is none.
std::string Resolve(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        const std::string file =
            (dir.empty() ? std::string(".") : std::string(dir)) + "/" + command;
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// True for an ELF program with no program interpreter: no loader runs in it to preload us.
template <typename Header, typename Segment>
bool WithoutLoader(std::ifstream& in) {
    Header header{};
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Segment segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
        if (segment.p_type == PT_INTERP) return false;
    }
    return true;
}

// Why the system will not load the host library into the program at path, so that the
// simulator's ports will look to it as they are (pseudo-terminals); empty when it will, or
// when that cannot be told. A script is judged by its interpreter.
std::string Unreachable(const std::string& path, int depth = 0) {
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG] = {};
    if (!in.read(magic, SELFMAG)) return {};
    if (magic[0] == '#' && magic[1] == '!' && depth == 0) {
        std::string line;
        in.seekg(2);
        std::getline(in, line);
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) return {};
        const auto end = line.find_first_of(" \t\r", start);
        return Unreachable(line.substr(start, end - start), depth + 1);
    }
    if (std::memcmp(magic, ELFMAG, SELFMAG) != 0) return {};
    in.seekg(EI_CLASS);
    const int elfClass = in.get();
    const bool noLoader = elfClass == ELFCLASS64   ? WithoutLoader<Elf64_Ehdr, Elf64_Phdr>(in)
                          : elfClass == ELFCLASS32 ? WithoutLoader<Elf32_Ehdr, Elf32_Phdr>(in)
                                                   : false;
    if (noLoader) return path + " is statically linked";
    struct stat st {};
    struct statvfs fs {};
    if (stat(path.c_str(), &st) != 0) return {};
    // A set-ID bit counts where it changes who runs the program; the system then runs it with
    // no preload (a nosuid mount ignores the bit).
    if (statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) return {};
    if ((st.st_mode & S_ISUID) && st.st_uid != getuid()) return path + " is set-user-ID";
    if ((st.st_mode & S_ISGID) && st.st_gid != getgid()) return path + " is set-group-ID";
    if (getxattr(path.c_str(), "security.capability", nullptr, 0) > 0) {
        return path + " has file capabilities";
    }
    return {};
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
    if (const std::string program = Resolve(words[0]); !program.empty()) {
        if (const std::string why = Unreachable(program); !why.empty()) {
            std::fprintf(err,
                         "zqk3907-sim: host: %s, so the system runs it without the host library: "
                         "the simulator's ports will look to it as pseudo-terminals, not serial "
                         "ports (\"Inappropriate ioctl for device\"); run a dynamically linked "
                         "program without set-ID bits or capabilities\n",
                         why.c_str());
        }
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const int error = errno;
    std::fprintf(err, "zqk3907-sim: host: cannot run %s: %s\n", argv[0], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

}  // namespace zqk
