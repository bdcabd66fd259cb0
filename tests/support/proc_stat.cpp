/*
 * Takes CPU time, thread names, blocked signals, context switches and resident memory of a process
 * from the text files under /proc. Every call opens its files afresh and nothing is kept between
 * calls, so usage over a period is the difference of two readings, as in CpuSecondsOver.
 * CpuSecondsExact and ContextSwitches add up per-thread files found through Tasks, while the other
 * figures come from the files of the process itself.
 */
#include "proc_stat.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zqk::test {

double CpuSeconds(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces: state is field 3, utime 14.
    const auto name = stat.rfind(')');
    // An unreadable file leaves stat empty, so it ends here too. The search runs from the back
    // because the name may itself contain a ')'.
    if (name == std::string::npos) throw std::runtime_error("cannot read " + path);
    std::istringstream rest(stat.substr(name + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // The first entry is field 3, so utime (14) is fields[11] and stime (15) is fields[12]: 13
    // entries are needed. At 100 ticks a second, 250 + 50 ticks give 3.0 s.
    if (fields.size() < 13) throw std::runtime_error("cannot read " + path);
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<std::string, int> ThreadNames(int pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, int> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty loop, and the check on names below
    // reports it.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "comm");
        // A thread that ended meanwhile has no name to read.
        if (std::string name; std::getline(in, name)) ++names[name];
    }
    if (names.empty()) throw std::runtime_error("cannot read " + tasks.string());
    return names;
}

bool WaitUntilBlocked(int pid, std::initializer_list<int> signalNumbers) {
    std::uint64_t wanted = 0;
    // Signal n is bit n - 1, so n must be 1 to 64: signals 2 and 15 give 0x4002.
    for (int signal : signalNumbers) wanted |= std::uint64_t{1} << (signal - 1);
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            // The mask is hexadecimal; further blocked signals do no harm.
            if (line.starts_with("SigBlk:") &&
                (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

double CpuSecondsOver(int pid, std::chrono::seconds wait) {
    const double before = CpuSeconds(pid);
    std::this_thread::sleep_for(wait);
    return CpuSeconds(pid) - before;
}

namespace {

// Throws when the folder cannot be opened. A thread may end before its path is used, so callers
// must tolerate files that fail to open.
std::vector<std::filesystem::path> Tasks(int pid) {
    std::vector<std::filesystem::path> tasks;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        tasks.push_back(task.path());
    }
    return tasks;
}

}  // namespace

double CpuSecondsExact(int pid) {
    long long ns = 0;
    for (const auto& task : Tasks(pid)) {
        // Time on the CPU, time waiting for it, time slices.
        std::ifstream in(task / "schedstat");
        long long onCpu = 0;
        // A thread that ended adds nothing, so the sum can fall between two calls.
        if (in >> onCpu) ns += onCpu;
    }
    return static_cast<double>(ns) / 1e9;
}

long ContextSwitches(int pid) {
    long switches = 0;
    for (const auto& task : Tasks(pid)) {
        std::ifstream in(task / "status");
        for (std::string line; std::getline(in, line);) {
            for (std::string_view key :
                 {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                // Matching at the line's start keeps a nonvoluntary line from also counting as
                // voluntary.
                if (line.starts_with(key)) switches += std::stol(line.substr(key.size()));
            }
        }
    }
    return switches;
}

long RssKiB(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    // Also reached when the file opens but has no such line, as for a zombie.
    throw std::runtime_error("no VmRSS in " + path);
}

}  // namespace zqk::test
