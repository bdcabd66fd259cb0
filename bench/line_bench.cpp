// Plays the host on pseudo-terminals against a minimal responder (the floor) and against the
// headless simulator, and prints one table: round trips, query rates, CPU, memory, clock, pace.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kQuery = "n\n";
constexpr std::string_view kReply = "ZQK 3907 (ver.10.14)\r\n";
// One character on the instrument's line: start bit, 7 data bits, parity, 2 stop bits.
constexpr double kByteSeconds = 11.0 / 9600.0;
// Query and reply take turns on the line: 24 characters for one exchange.
constexpr double kLineLimitPerSecond = 1.0 / (24 * kByteSeconds);
constexpr auto kIdleGap = 50ms;
constexpr auto kReplyTimeout = 2s;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

Clock::duration FromSeconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Children to stop when the benchmark gives up half-way, so that none is left running.
std::mutex childrenMu;
std::vector<pid_t> children;

void Forget(pid_t pid) {
    std::lock_guard lock(childrenMu);
    std::erase(children, pid);
}

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "zqk-line-bench: %s\n", what.c_str());
    {
        std::lock_guard lock(childrenMu);
        for (pid_t pid : children) ::kill(pid, SIGTERM);
    }
    std::_Exit(1);
}

void MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) < 0) Die(std::string("tcgetattr: ") + std::strerror(errno));
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) < 0) Die(std::string("tcsetattr: ") + std::strerror(errno));
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die(std::string("write: ") + std::strerror(errno));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// utime + stime of the whole process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The command name may hold spaces; the fields after it start with the state (field 3).
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
    double ticks = std::stod(f[11]) + std::stod(f[12]);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The first three figures of /proc/loadavg: how busy the machine was.
std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long RssKiB(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    Die("no VmRSS for " + std::to_string(pid));
}

// The host's end of a line: sends queries, gathers replies and when their bytes came.
class Host {
  public:
    explicit Host(int fd) : fd_(fd) {}
    ~Host() { Close(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void Send(std::string_view text) { WriteAll(fd_, text); }

    struct Reply {
        Clock::time_point sent, first, last;
    };
    // Sends "n" and waits for its reply; nullopt (counted) when none or a wrong one came.
    std::optional<Reply> Query() {
        Reply r{};
        r.sent = Clock::now();
        Send(kQuery);
        const auto deadline = r.sent + kReplyTimeout;
        bool first = !got_.empty();
        if (first) r.first = r.sent;
        std::size_t end;
        while ((end = got_.find('\n')) == std::string::npos) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return Failed();
            pollfd p{fd_, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char buf[256];
            ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return Failed();
            if (!first) r.first = Clock::now();
            first = true;
            got_.append(buf, static_cast<std::size_t>(got));
        }
        r.last = Clock::now();
        bool right = std::string_view(got_).substr(0, end + 1) == kReply;
        got_.erase(0, end + 1);
        if (!right) return Failed();
        return r;
    }
    int Failures() const { return failures_; }

  private:
    std::optional<Reply> Failed() {
        ++failures_;
        got_.clear();
        return std::nullopt;
    }

    int fd_;
    std::string got_;
    int failures_ = 0;
};

// The floor: reads the line in chunks and answers "n" with the whole reply in one write.
[[noreturn]] void FloorLoop(int fd) {
    char buf[4096];
    std::string line;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() < 64) line.push_back(buf[i]);
                continue;
            }
            if (line == "n") {
                for (std::string_view out = kReply; !out.empty();) {
                    ssize_t w = ::write(fd, out.data(), out.size());
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) _exit(1);
                    out.remove_prefix(static_cast<std::size_t>(w));
                }
            }
            line.clear();
        }
    }
}

struct Floor {
    pid_t pid;
    int hostFd;
};

// Forked before any thread starts; the host's end stays with the caller.
Floor StartFloor() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        Die(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    int host = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (host < 0) Die(std::string("open ") + name + ": " + std::strerror(errno));
    MakeRaw(host);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) Die("fork failed");
    if (pid == 0) {
        ::close(host);
        FloorLoop(master);
    }
    ::close(master);
    std::lock_guard lock(childrenMu);
    children.push_back(pid);
    return {pid, host};
}

// The simulator as a child process, with its event lines read on a thread of our own.
class SimProcess {
  public:
    SimProcess(const std::string& program, const std::vector<std::string>& options) {
        static int made = 0;
        link_ = "/tmp/zqk-bench." + std::to_string(getpid()) + "." + std::to_string(++made);
        std::vector<std::string> args = {program, "--headless", "--pty", link_};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0) Die("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        int err = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (err != 0) Die("cannot start " + program + ": " + std::strerror(err));
        {
            std::lock_guard lock(childrenMu);
            children.push_back(pid_);
        }
        events_ = out[0];
        reader_ = std::thread(&SimProcess::ReadEvents, this);

        std::unique_lock lock(mu_);
        if (!changed_.wait_for(lock, 10s, [&] { return opened_.has_value() || ended_; }) ||
            !opened_) {
            Die("the simulator did not open its port: " + program);
        }
        int fd = ::open(link_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) Die("open " + link_ + ": " + std::strerror(errno));
        MakeRaw(fd);
        host_ = std::make_unique<Host>(fd);
    }

    ~SimProcess() {
        host_.reset();
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        Forget(pid_);
        reader_.join();
        ::close(events_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t Pid() const { return pid_; }
    Host& HostEnd() { return *host_; }
    // When the port opened; the measurement clock starts then.
    Clock::time_point OpenedAt() {
        std::lock_guard lock(mu_);
        return *opened_;
    }
    // The first "= Running VALUE" event seen after `after`.
    std::optional<Clock::time_point> WaitRunning(bool value, Clock::time_point after,
                                                 Clock::time_point deadline) {
        std::unique_lock lock(mu_);
        std::optional<Clock::time_point> found;
        changed_.wait_until(lock, deadline, [&] {
            for (const auto& [v, t] : running_) {
                if (v == value && t > after) {
                    found = t;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

  private:
    void ReadEvents() {
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(events_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            const auto now = Clock::now();
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                std::string_view line(pending.data() + start, end - start);
                std::lock_guard lock(mu_);
                if (line.starts_with("# open ")) opened_ = now;
                if (line == "= Running true") running_.emplace_back(true, now);
                if (line == "= Running false") running_.emplace_back(false, now);
                changed_.notify_all();
            }
            pending.erase(0, start);
        }
        std::lock_guard lock(mu_);
        ended_ = true;
        changed_.notify_all();
    }

    std::string link_;
    pid_t pid_ = -1;
    int events_ = -1;
    std::unique_ptr<Host> host_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> opened_;
    std::vector<std::pair<bool, Clock::time_point>> running_;
    bool ended_ = false;
};

// One of the programs the host plays against, and what was measured on it.
struct Subject {
    Subject(std::string n, pid_t p, Host* h, SimProcess* s)
        : name(std::move(n)), pid(p), host(h), sim(s) {}

    std::string name;
    pid_t pid;
    Host* host;
    SimProcess* sim;  // null for the floor

    std::vector<double> rttUs;
    double qps = NAN;      // in slices taken in turn with the others
    double loopQps = NAN;  // in one loop without a break
    long slowestSecond = -1;
    double cpuSilent = NAN;
    double cpuLoop = NAN;
    struct ClockRun {
        double length = NAN;   // from G to the end of the run, seconds
        double errorMs = NAN;  // end of the run against wall-clock time
    };
    ClockRun clockSilent, clockLoop;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Round robin, so that a change in the machine's load falls on every subject alike; each one
// waits kIdleGap between its queries.
void IdleRoundTrips(std::vector<Subject>& subjects, int count) {
    const auto pause = kIdleGap / static_cast<int>(subjects.size());
    for (int i = 0; i < 3 + count; ++i) {
        for (auto& s : subjects) {
            auto r = s.host->Query();
            // The first few warm caches up and are not counted.
            if (r && i >= 3) s.rttUs.push_back(Seconds(r->last - r->sent) * 1e6);
            std::this_thread::sleep_for(pause);
        }
    }
}

// Queries back to back for `seconds`; counts the replies, and into perSecond by whole second.
long QueryFor(Subject& s, double seconds, std::vector<long>* perSecond = nullptr) {
    const auto start = Clock::now();
    const auto end = start + FromSeconds(seconds);
    long count = 0;
    for (;;) {
        auto r = s.host->Query();
        auto now = Clock::now();
        if (now >= end) return count;
        if (!r) continue;
        ++count;
        auto second = static_cast<std::size_t>(Seconds(now - start));
        if (perSecond && second < perSecond->size()) ++(*perSecond)[second];
    }
}

// The rate in slices taken in turn, so that the floor and the simulators share the same load.
void Rates(std::vector<Subject>& subjects, int slices, double sliceSeconds) {
    std::vector<long> count(subjects.size());
    std::vector<double> spent(subjects.size());
    for (int i = 0; i < slices; ++i) {
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const auto start = Clock::now();
            count[k] += QueryFor(subjects[k], sliceSeconds);
            spent[k] += Seconds(Clock::now() - start);
        }
    }
    for (std::size_t k = 0; k < subjects.size(); ++k) {
        subjects[k].qps = static_cast<double>(count[k]) / spent[k];
    }
}

// A loop of `seconds`: its slowest whole second and the CPU used; then goes on while `more`
// says so.
void LongLoop(
    Subject& s, double seconds, const std::function<bool()>& more = [] { return false; }) {
    std::vector<long> perSecond(static_cast<std::size_t>(std::max(1.0, std::floor(seconds))));
    const double cpu0 = CpuSeconds(s.pid);
    s.loopQps = static_cast<double>(QueryFor(s, seconds, &perSecond)) / seconds;
    s.cpuLoop = CpuSeconds(s.pid) - cpu0;
    s.slowestSecond = *std::min_element(perSecond.begin(), perSecond.end());
    const auto giveUp = Clock::now() + 3s;
    while (more() && Clock::now() < giveUp) s.host->Query();
}

// The measurement clock ticks one period after the port opened, and every period on; G is
// sent half-way between ticks so that the tick that starts counting is never in doubt.
Clock::time_point HalfWayBetweenTicks(SimProcess& sim) {
    const auto opened = sim.OpenedAt();
    double since = Seconds(Clock::now() - opened);
    double at = std::floor(since) + 0.5;
    if (at < since + 0.05) at += 1.0;
    return opened + FromSeconds(at);
}

Subject::ClockRun ClockResult(SimProcess& sim, Clock::time_point go, int total) {
    Subject::ClockRun run;
    auto started = sim.WaitRunning(true, go - 1ms, go + 2s);
    auto ended = sim.WaitRunning(false, go, go + std::chrono::seconds(total + 3));
    if (!started || !ended) return run;
    const auto opened = sim.OpenedAt();
    // The first tick after G counts 1; the run ends on the total-th.
    double firstTick = std::floor(Seconds(*started - opened)) + 1.0;
    auto due = opened + FromSeconds(firstTick + total - 1);
    run.length = Seconds(*ended - go);
    run.errorMs = Seconds(*ended - due) * 1e3;
    return run;
}

std::string Format(double value, int decimals) {
    if (std::isnan(value)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string Thousands(long value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::size_t left = digits.size() - i;
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') out += ',';
        out += digits[i];
    }
    return out;
}

void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        if (row.size() == 1) continue;
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string out;
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            // The label and the last two columns read left to right, figures line up right.
            bool left = c == 0 || c + 2 >= row.size() || row.size() == 1;
            std::size_t pad = width.empty() || row.size() == 1 ? 0 : width[c] - cell.size();
            out += left ? cell + std::string(pad, ' ') : std::string(pad, ' ') + cell;
            if (c + 1 < row.size()) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::puts(out.c_str());
    }
}

const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

void Usage() {
    std::puts(
        "Usage: zqk-line-bench [--quick | --scale F] [--sim PATH]\n"
        "Plays the host against a minimal responder and the headless simulator on\n"
        "pseudo-terminals and prints one table. A full run takes about 2 minutes.\n"
        "  --quick      scale every duration and count by 0.2 (a smoke run)\n"
        "  --scale F    scale every duration and count by F\n"
        "  --sim PATH   the simulator to measure (default: the one built with this)");
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 1.0;
    std::string program = ZQK_SIM_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--quick") {
            scale = 0.2;
        } else if (arg == "--scale" && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else if (arg == "--sim" && i + 1 < argc) {
            program = argv[++i];
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    if (!(scale > 0)) {
        Usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const double silentSeconds = 10 * scale;
    const double loopSeconds = 10 * scale;
    const int rateSlices = 5;
    const double rateSlice = 1 * scale;
    const int idleQueries = std::max(50, static_cast<int>(std::lround(300 * scale)));
    const long memoryQueries = std::max(1000L, std::lround(100'000 * scale));
    const int total = std::max(2, static_cast<int>(std::lround(10 * scale)));
    const int pacedReplies = 20;

    const std::string loadBefore = LoadAverage();
    // Forked first, while this process has one thread.
    Floor floorProc = StartFloor();
    Host floorHost(floorProc.hostFd);
    auto simDefault = std::make_unique<SimProcess>(program, std::vector<std::string>{});
    auto simFast =
        std::make_unique<SimProcess>(program, std::vector<std::string>{"--poll-ms", "0"});
    std::vector<Subject> subjects;
    subjects.emplace_back("floor", floorProc.pid, &floorHost, nullptr);
    subjects.emplace_back("sim", simDefault->Pid(), &simDefault->HostEnd(), simDefault.get());
    subjects.emplace_back("sim --poll-ms 0", simFast->Pid(), &simFast->HostEnd(), simFast.get());
    Subject& floor = subjects[0];
    std::fprintf(stderr, "measuring %s, scale %g\n", program.c_str(), scale);

    // An open, silent line for all three at once.
    std::fprintf(stderr, "silent line, %.0f s\n", silentSeconds);
    std::this_thread::sleep_for(500ms);
    std::vector<double> cpu0;
    for (auto& s : subjects) cpu0.push_back(CpuSeconds(s.pid));
    std::this_thread::sleep_for(FromSeconds(silentSeconds));
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        subjects[i].cpuSilent = CpuSeconds(subjects[i].pid) - cpu0[i];
    }

    // A run of Total with a silent host, on both simulators at once.
    std::fprintf(stderr, "clock, silent host, Total %d\n", total);
    std::vector<std::pair<Clock::time_point, Subject*>> goes;
    for (auto& s : subjects) {
        if (!s.sim) continue;
        s.host->Send("T " + std::to_string(total) + "\n");
        goes.emplace_back(HalfWayBetweenTicks(*s.sim), &s);
    }
    std::sort(goes.begin(), goes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, s] : goes) {
        std::this_thread::sleep_until(at);
        at = Clock::now();
        s->host->Send("G\n");
    }
    for (auto& [at, s] : goes) s->clockSilent = ClockResult(*s->sim, at, total);

    std::fprintf(stderr, "back-to-back rates, %d slices of %g s each\n", rateSlices, rateSlice);
    Rates(subjects, rateSlices, rateSlice);

    // Back to back without a break; the simulators run a Total meanwhile.
    for (auto& s : subjects) {
        std::fprintf(stderr, "back-to-back, %s, %.0f s\n", s.name.c_str(), loopSeconds);
        if (!s.sim) {
            LongLoop(s, loopSeconds);
            continue;
        }
        s.host->Send("T " + std::to_string(total) + "\n");
        // Its reply shows that T has been taken before the run starts.
        s.host->Query();
        std::this_thread::sleep_until(HalfWayBetweenTicks(*s.sim));
        const auto go = Clock::now();
        s.host->Send("G\n");
        const auto deadline = go + std::chrono::seconds(total + 3);
        LongLoop(s, loopSeconds, [&] {
            return !s.sim->WaitRunning(false, go, Clock::now()) && Clock::now() < deadline;
        });
        s.clockLoop = ClockResult(*s.sim, go, total);
    }

    std::fprintf(stderr, "idle round trips, %d queries each\n", idleQueries);
    IdleRoundTrips(subjects, idleQueries);

    std::fprintf(stderr, "memory, %s queries\n", Thousands(memoryQueries).c_str());
    long rssStart = 0, rssHalf = 0, rssEnd = 0;
    double memoryQps = NAN;
    {
        SimProcess sim(program, {"--poll-ms", "0"});
        std::this_thread::sleep_for(200ms);
        rssStart = RssKiB(sim.Pid());
        const auto start = Clock::now();
        for (long i = 0; i < memoryQueries / 2; ++i) sim.HostEnd().Query();
        rssHalf = RssKiB(sim.Pid());
        for (long i = memoryQueries / 2; i < memoryQueries; ++i) sim.HostEnd().Query();
        rssEnd = RssKiB(sim.Pid());
        memoryQps = static_cast<double>(memoryQueries) / Seconds(Clock::now() - start);
        if (sim.HostEnd().Failures() > 0) {
            std::fprintf(stderr, "memory run: %d queries unanswered\n", sim.HostEnd().Failures());
        }
    }

    std::fprintf(stderr, "pace, %d replies\n", pacedReplies);
    std::vector<double> pacedMs;
    {
        SimProcess sim(program, {"--pace"});
        for (int i = 0; i < pacedReplies + 1; ++i) {
            auto r = sim.HostEnd().Query();
            if (r && i > 0) pacedMs.push_back(Seconds(r->last - r->first) * 1e3);
            std::this_thread::sleep_for(kIdleGap);
        }
    }
    int failures = 0;
    for (auto& s : subjects) failures += s.host->Failures();
    simDefault.reset();
    simFast.reset();
    floorHost.Close();
    ::kill(floorProc.pid, SIGTERM);
    waitpid(floorProc.pid, nullptr, 0);
    Forget(floorProc.pid);

    // The table.
    const double floorMedian = Percentile(floor.rttUs, 0.5);
    Subject& def = subjects[1];
    Subject& fast = subjects[2];
    using Row = std::vector<std::string>;
    std::vector<Row> rows;
    auto each = [&](const std::string& label, const std::function<std::string(Subject&)>& cell,
                    const std::string& target, const std::string& verdict) {
        Row row{label};
        for (auto& s : subjects) row.push_back(cell(s));
        row.push_back(target);
        row.push_back(verdict);
        rows.push_back(row);
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };

    rows.push_back({"", "floor", "sim", "sim --poll-ms 0", "target", "verdict"});
    auto rttWithin = [&](Subject& s) { return Percentile(s.rttUs, 0.5) <= 1.5 * floorMedian; };
    each(
        "idle round trip, median (us)",
        [](Subject& s) { return Format(Percentile(s.rttUs, 0.5), 0); }, "<= 1.5 x floor",
        std::string(Verdict(rttWithin(def))) + " / " + Verdict(rttWithin(fast)));
    each(
        "idle round trip, p90 (us)", [](Subject& s) { return Format(Percentile(s.rttUs, 0.9), 0); },
        "", "");
    each(
        "idle round trip, p99 (us)",
        [](Subject& s) { return Format(Percentile(s.rttUs, 0.99), 0); }, "", "");
    each(
        "idle round trip, median / floor",
        [&](Subject& s) { return Format(ratio(Percentile(s.rttUs, 0.5), floorMedian), 2); }, "",
        "");

    // A poll step every 35 ms makes 28 or 29 in any whole second.
    const bool defRate = def.loopQps >= 28.0 && def.slowestSecond >= 28;
    const bool fastRate = fast.qps >= floor.qps / 4;
    auto rate = [](double qps) { return Format(qps, qps < 100 ? 1 : 0); };
    each(
        "back-to-back, queries/s, " + Format(loopSeconds, 0) + " s without a break",
        [&](Subject& s) { return rate(s.loopQps); }, "sim: ~28, no second fewer", Verdict(defRate));
    each(
        "back-to-back, slowest second of those",
        [](Subject& s) { return Thousands(s.slowestSecond); }, "", "");
    each(
        "back-to-back, queries/s, " + std::to_string(rateSlices) + " x " + Format(rateSlice, 1) +
            " s in turn",
        [&](Subject& s) { return rate(s.qps); }, "", "");
    each(
        "back-to-back, in turn / floor",
        [&](Subject& s) { return Format(ratio(s.qps, floor.qps), 4); }, "--poll-ms 0: >= 0.25",
        Verdict(fastRate));
    each(
        "back-to-back, without a break / line limit " + Format(kLineLimitPerSecond, 1) + "/s",
        [](Subject& s) { return Format(s.loopQps / kLineLimitPerSecond, 2); }, "", "");

    auto cpu = [&](double used, double seconds) {
        return Format(used, 2) + " s " + Format(100 * used / seconds, 2) + "%";
    };
    const bool defIdle = def.cpuSilent / silentSeconds < 0.005;
    const bool fastIdle = fast.cpuSilent / silentSeconds < 0.005;
    each(
        "CPU, silent line " + Format(silentSeconds, 0) + " s",
        [&](Subject& s) { return cpu(s.cpuSilent, silentSeconds); }, "< 0.5% of a core",
        std::string(Verdict(defIdle)) + " / " + Verdict(fastIdle));
    each(
        "CPU, back-to-back " + Format(loopSeconds, 0) + " s",
        [&](Subject& s) { return cpu(s.cpuLoop, loopSeconds); }, "", "");

    auto clockOk = [](const Subject::ClockRun& r) { return std::abs(r.errorMs) < 1000; };
    auto clockRow = [&](const std::string& label, Subject::ClockRun Subject::*run) {
        each(
            "clock, Total " + std::to_string(total) + ", " + label + ": G to end (s)",
            [&](Subject& s) { return s.sim ? Format((s.*run).length, 3) : "-"; }, "", "");
        each(
            "clock, Total " + std::to_string(total) + ", " + label + ": error (ms)",
            [&](Subject& s) { return s.sim ? Format((s.*run).errorMs, 1) : "-"; },
            "within one tick (1000 ms)",
            std::string(Verdict(clockOk(def.*run))) + " / " + Verdict(clockOk(fast.*run)));
    };
    clockRow("silent host", &Subject::clockSilent);
    clockRow("back-to-back", &Subject::clockLoop);

    const bool flat = rssEnd - rssHalf <= 64;
    auto fastOnly = [&](const std::string& label, const std::string& value,
                        const std::string& target, const std::string& verdict) {
        rows.push_back({label, "-", "-", value, target, verdict});
    };
    fastOnly("VmRSS after start (KiB)", Thousands(rssStart), "", "");
    fastOnly("VmRSS after " + Thousands(memoryQueries / 2) + " queries (KiB)", Thousands(rssHalf),
             "", "");
    fastOnly("VmRSS after " + Thousands(memoryQueries) + " queries (KiB)", Thousands(rssEnd),
             "flat (2nd half +64 KiB at most)", Verdict(flat));
    fastOnly("  (queries/s during that run)", Format(memoryQps, 0), "", "");

    const double expectedMs = 1e3 * kByteSeconds * static_cast<double>(kReply.size() - 1);
    const double pacedMedian = Percentile(pacedMs, 0.5);
    auto pacedRow = [&](const std::string& label, const std::string& value) {
        rows.push_back({label, "-", value, "-", "", ""});
    };
    pacedRow("--pace: reply first to last byte, median (ms)", Format(pacedMedian, 2));
    pacedRow("--pace: reply first to last byte, max (ms)",
             Format(pacedMs.empty() ? NAN : *std::max_element(pacedMs.begin(), pacedMs.end()), 2));
    pacedRow("--pace: per byte, median (us)",
             Format(1e3 * pacedMedian / static_cast<double>(kReply.size() - 1), 1));
    rows.push_back({"--pace: median / 21 x 11/9600 s (" + Format(expectedMs, 2) + " ms)", "-",
                    Format(pacedMedian / expectedMs, 3), "-", "", ""});

    std::printf("zqk-line-bench: %s, scale %g; idle gap %lld ms; %d unanswered or wrong\n",
                program.c_str(), scale, static_cast<long long>(kIdleGap.count()), failures);
    // The floor's figures suffer most when others share the machine.
    std::printf("load average before %s, after %s\n\n", loadBefore.c_str(), LoadAverage().c_str());
    PrintTable(rows);
    return 0;
}
