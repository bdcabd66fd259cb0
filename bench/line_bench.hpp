// The pieces of zqk-line-bench: the host and the programs it plays against
// (line_bench_subjects.cpp), the measurements (line_bench_measure.cpp) and the table
// (line_bench_report.cpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host_end.hpp"
#include "sim_process.hpp"

namespace zqk::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr std::string_view kQuery = "n\n";
inline constexpr std::string_view kReply = "ZQK 3907 (ver.10.14)\r\n";
// One character on the instrument's line: start bit, 7 data bits, parity, 2 stop bits.
inline constexpr double kByteSeconds = 11.0 / 9600.0;
// Query and reply take turns on the line: 24 characters for one exchange.
inline constexpr double kLineLimitPerSecond = 1.0 / (24 * kByteSeconds);
inline constexpr auto kIdleGap = 50ms;
inline constexpr auto kReplyTimeout = 2s;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline Clock::duration FromSeconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The host's end of a line: sends queries, checks the replies and times them.
class Host {
  public:
    explicit Host(const std::string& path) : end_(path) {}
    // On a connected socket, which it takes over.
    explicit Host(int fd) : end_(fd) {}

    void Close() { end_.Close(); }
    int Fd() const { return end_.fd(); }
    void Send(std::string_view text) { end_.Write(text); }

    struct Reply {
        Clock::time_point sent, first, last;
    };
    // Sends "n" and waits for its reply; nullopt (counted) when none or a wrong one came.
    std::optional<Reply> Query();
    int Failures() const { return failures_; }

  private:
    test::HostEnd end_;
    int failures_ = 0;
};

// A connection to a TCP port on the loopback, set up as the simulator sets its own (no delay).
int ConnectTcp(std::uint16_t port);

// The floor: a child process that answers "n" with the whole reply in one write, on a
// pseudo-terminal or on a TCP connection. With events, it does the same work as the headless
// program: after the reply it writes the query's two event lines to its standard output, a
// pipe that a thread here drains. Start it before any other thread, since it forks.
class Floor {
  public:
    enum class Over { Pty, Tcp };
    explicit Floor(Over over = Over::Pty, bool events = false);
    ~Floor();
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    pid_t Pid() const { return pid_; }
    Host& HostEnd() { return *host_; }

  private:
    pid_t pid_ = -1;
    std::unique_ptr<Host> host_;
    int events_ = -1;
    std::thread drain_;
};

// The headless simulator on a pseudo-terminal of its own, with its events watched on a thread
// for the times the port opened and runs started and ended.
class Simulator {
  public:
    Simulator(const std::string& program, const std::vector<std::string>& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    pid_t Pid() const { return process_->Pid(); }
    Host& HostEnd() { return *host_; }
    // When the port opened; the measurement clock starts then.
    Clock::time_point OpenedAt() const { return opened_; }
    // The first "= Running VALUE" event seen after `after`.
    std::optional<Clock::time_point> WaitRunning(bool value, Clock::time_point after,
                                                 Clock::time_point deadline);

  private:
    void WatchEvents();

    std::string link_;
    std::unique_ptr<test::SimProcess> process_;
    Clock::time_point opened_;
    std::unique_ptr<Host> host_;
    std::thread watcher_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::pair<bool, Clock::time_point>> running_;
    bool stop_ = false;
    bool ended_ = false;
};

// A headless simulator on a TCP port of its own, with a host connected and its standard output
// read as a host's test reads it: a pipe left full would hold its events up.
struct TcpSimulator {
    TcpSimulator(const std::string& program, const std::vector<std::string>& options)
        : process(program, Args(options)) {
        const auto opened = process.WaitFor("# open tcp ");
        if (!opened)
            throw std::runtime_error("the simulator did not open TCP: " + process.Stderr());
        const int port = std::stoi(opened->substr(opened->rfind(':') + 1));
        host = std::make_unique<Host>(ConnectTcp(static_cast<std::uint16_t>(port)));
        reader = std::thread([this] {
            while (!stop) {
                process.NextLine(100ms);
                process.Lines.clear();
            }
        });
    }
    ~TcpSimulator() {
        stop = true;
        reader.join();
    }
    static std::vector<std::string> Args(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--headless", "--tcp", "0"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    test::SimProcess process;
    std::unique_ptr<Host> host;
    std::atomic<bool> stop{false};
    std::thread reader;
};

// One of the programs the host plays against, and what was measured on it.
struct Subject {
    Subject(std::string n, pid_t p, Host* h, Simulator* s)
        : name(std::move(n)), pid(p), host(h), sim(s) {}

    std::string name;
    pid_t pid;
    Host* host;
    Simulator* sim;  // null for the floor

    std::vector<double> rttUs;
    double qps = NAN;      // in slices taken in turn with the others
    double loopQps = NAN;  // in one loop without a break
    long slowestSecond = -1;
    double cpuSilent = NAN;
    double wakeupsSilent = NAN;  // context switches a second on the silent line
    double cpuLoop = NAN;
    double switchesPerQuery = NAN;  // over the idle round trips
    std::vector<double> cpuUs;      // each idle round trip's
    struct ClockRun {
        double length = NAN;   // from G to the end of the run, seconds
        double errorMs = NAN;  // end of the run against wall-clock time
    };
    ClockRun clockSilent, clockLoop;
    double syscallsPerQuery = NAN;
    std::string syscallsByName;
};

// How long and how many, from the scale on the command line.
struct Settings {
    Settings(std::string sim, double factor);

    std::string program;
    double scale;
    double silentSeconds;
    double loopSeconds;
    int rateSlices;
    double rateSlice;
    int idleQueries;
    long memoryQueries;
    int total;
    int pacedReplies;
    int starts;
    int syscallQueries;
    int allocationQueries;
};

// What was measured on a fresh simulator alone: memory over many queries, --pace, and the
// time from start to "# open", in ms.
struct Extras {
    long rssStart = 0, rssHalf = 0, rssEnd = 0;
    double memoryQps = NAN;
    std::vector<double> pacedMs;
    std::vector<double> startTcpMs, startPtyMs;
    // Over TCP: the two floors, the default simulator and --poll-ms 0.
    std::vector<Subject> tcp;
    // Allocations a query of the headless simulator, counted in this process.
    double allocationsPerQuery = NAN;
};

double Percentile(std::vector<double> v, double p);
// Proportional set size of pid in KiB: shared pages split among the processes that share them,
// so that the sum over many processes is what they cost together.
long PssKiB(int pid);
void IdleRoundTrips(std::vector<Subject>& subjects, int count);
// Starts the program `count` times with args and times each from start to "# open".
std::vector<double> StartTimes(const std::string& program, const std::vector<std::string>& args,
                               int count);
void Rates(std::vector<Subject>& subjects, int slices, double sliceSeconds);
// The system calls a query costs each subject, traced over `queries` idle queries.
void SyscallsPerQuery(std::vector<Subject>& subjects, int queries);
void LongLoop(
    Subject& s, double seconds, const std::function<bool()>& more = [] { return false; });
Clock::time_point HalfWayBetweenTicks(Simulator& sim);
Subject::ClockRun ClockResult(Simulator& sim, Clock::time_point go, int total);

// The first three figures of /proc/loadavg: how busy the machine was.
std::string LoadAverage();
std::string Thousands(long value);
// A figure to `decimals` places, "-" for NAN.
std::string Format(double value, int decimals);
const char* Verdict(bool met);
// Rows of cells in columns: the label and the last two cells left-aligned, figures right; a row
// of one cell is a heading.
void PrintTable(const std::vector<std::vector<std::string>>& rows);
void PrintReport(const Settings& settings, std::vector<Subject>& subjects, const Extras& extras,
                 int failures, const std::string& loadBefore);

}  // namespace zqk::bench
