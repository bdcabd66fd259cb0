// Many instruments in one process against one thread that serves as many ports with epoll: the
// simulator is measured from outside, through its ports, its standard output and /proc, so the
// figures hold whatever the engine looks like inside. Each figure is printed beside its floor,
// with the ratio, the target, a verdict and the figure the program had before its event loop.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "epoll_floor.hpp"
#include "line_bench.hpp"
#include "line_bench_probes.hpp"
#include "proc_stat.hpp"
#include "temp_dir.hpp"

namespace zqk::bench {
namespace {

using Over = EpollFloor::Over;

struct Options {
    std::string program = test::BuiltSimulator();
    // Given to every simulator measured (--poll-ms).
    std::vector<std::string> simOptions;
    int instances = 1000;
    int many = 10'000;
    double round = 2;  // seconds of one round of queries on one subject
    int rounds = 3;
    double manySeconds = 5;
    double silentSeconds = 3;
    int idleQueries = 200;
    int callgrindQueries = 100;
    int syscallQueries = 50;
    int allocationQueries = 300;
    int starts = 10;
    int total = 5;

    void Quick() {
        instances = 100;
        many = 1000;
        round = 0.5;
        rounds = 2;
        manySeconds = 2;
        silentSeconds = 1;
        idleQueries = 50;
        callgrindQueries = 20;
        syscallQueries = 10;
        allocationQueries = 60;
        starts = 3;
        total = 2;
    }
};

const char* Name(Over over) {
    return over == Over::Pty ? "pty" : "TCP";
}

long ThreadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return -1;
}

long ReadNumber(const char* path) {
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

// What the machine allows: descriptors for this process and the simulators it starts, which
// inherit the limit, and pseudo-terminals.
struct Limits {
    long descriptors = 0;
    long ptyMax = 0;
    long ptyInUse = 0;
    std::vector<std::string> notes;
    // A TCP instrument's descriptors in the simulator, as measured: its listener and its host's
    // socket (its port's own waits make theirs only when a blocking wait needs them).
    static constexpr long kSimDescriptorsPerTcpInstrument = 2;

    // Pseudo-terminals left for one program of n and its floor at once.
    int PtyInstances(int wanted) {
        const long spare = (ptyMax - ptyInUse - 16) / 2;
        if (wanted <= spare) return wanted;
        notes.push_back("kernel.pty.max is " + std::to_string(ptyMax) + " (" +
                        std::to_string(ptyInUse) + " in use): the pseudo-terminal runs stop at " +
                        std::to_string(spare) + " instruments");
        return static_cast<int>(std::max(1L, spare));
    }
    // Instruments over TCP that the descriptor limit leaves room for in the simulator, which
    // has kSimDescriptorsPerTcpInstrument of them an instrument (the host's ends here need one).
    int TcpInstances(int wanted) {
        const long most = (descriptors - 64) / kSimDescriptorsPerTcpInstrument;
        if (wanted <= most) return wanted;
        notes.push_back("RLIMIT_NOFILE " + std::to_string(descriptors) + " limits TCP to " +
                        std::to_string(most) + " instruments");
        return static_cast<int>(most);
    }
};

// As far as the hard limit allows; as root, the hard limit is raised to what the largest run
// needs, up to fs.nr_open.
Limits RaiseLimits(long wanted) {
    Limits limits;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max != RLIM_INFINITY && static_cast<long>(limit.rlim_max) < wanted) {
        rlimit raised{};
        raised.rlim_cur = raised.rlim_max =
            static_cast<rlim_t>(std::min(wanted, ReadNumber("/proc/sys/fs/nr_open")));
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            getrlimit(RLIMIT_NOFILE, &limit);
        } else {
            limits.notes.push_back("RLIMIT_NOFILE's hard limit stays at " +
                                   std::to_string(limit.rlim_max) + " (raising it to " +
                                   std::to_string(raised.rlim_max) + ": " + std::strerror(errno) +
                                   ")");
        }
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    limits.descriptors = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1L << 30));
    limits.ptyMax = ReadNumber("/proc/sys/kernel/pty/max");
    limits.ptyInUse = ReadNumber("/proc/sys/kernel/pty/nr");
    return limits;
}

// What the hosts saw over one drive.
struct Driven {
    long replies = 0;  // within the drive's time, each with its round trip
    long drained = 0;  // answered after it, to queries sent within it
    long wrong = 0;
    long late = 0;  // slots that found the last query still unanswered
    double seconds = 0;
    double withDrain = 0;  // until the last reply due was in
    std::vector<double> rttUs;

    // The subject's CPU over the drive, a query; the queries still due are answered in it too.
    double PerQuery(double cpu) const {
        const long all = replies + drained;
        return all > 0 ? cpu / static_cast<double>(all) : NAN;
    }
};

// One thread here plays every host, as N host programs would: flat out (perInstrument 0) each
// host sends its next "n" as soon as its reply is whole; otherwise each sends perInstrument
// queries a second, the hosts' slots spread evenly over the second. Replies still due at the
// end are awaited and dropped, so that the next drive starts on quiet lines.
Driven Drive(const std::vector<int>& hosts, double perInstrument, double seconds) {
    struct Line {
        Clock::time_point sent;
        std::string got;
        bool waiting = false;
    };
    const std::size_t n = hosts.size();
    std::vector<Line> lines(n);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, hosts[i], &ev);
    }
    Driven d;
    auto send = [&](std::size_t i, Clock::time_point now) {
        lines[i].sent = now;
        lines[i].waiting = true;
        if (::write(hosts[i], kQuery.data(), kQuery.size()) !=
            static_cast<ssize_t>(kQuery.size())) {
            throw std::runtime_error("a host's line took no query: " +
                                     std::string(strerror(errno)));
        }
    };
    const auto start = Clock::now();
    const auto end = start + FromSeconds(seconds);
    const bool flat = perInstrument <= 0;
    const auto slot =
        flat ? Clock::duration{} : FromSeconds(1.0 / (perInstrument * static_cast<double>(n)));
    auto next = start;
    std::size_t turn = 0;
    if (flat) {
        for (std::size_t i = 0; i < n; ++i) send(i, start);
    }
    std::vector<epoll_event> ready(512);
    char buf[4096];
    auto receive = [&](bool counting, Clock::time_point now) {
        const auto until = counting ? (flat ? end : next) : now + kReplyTimeout;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        const int got = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()),
                                   static_cast<int>(std::max<long>(0, left)));
        now = Clock::now();
        for (int k = 0; k < got; ++k) {
            const std::size_t i = ready[static_cast<std::size_t>(k)].data.u64;
            Line& line = lines[i];
            for (ssize_t r; (r = ::read(hosts[i], buf, sizeof buf)) > 0;) {
                line.got.append(buf, static_cast<std::size_t>(r));
            }
            if (line.got.find('\n') == std::string::npos) continue;
            line.waiting = false;
            if (line.got != kReply) {
                ++d.wrong;
            } else if (counting) {
                ++d.replies;
                d.rttUs.push_back(Seconds(now - line.sent) * 1e6);
            } else {
                ++d.drained;
            }
            line.got.clear();
            if (counting && flat && now < end) send(i, now);
        }
        return now;
    };
    for (auto now = start; now < end;) {
        now = receive(true, now);
        for (; !flat && next <= now && next < end; next += slot, ++turn) {
            const std::size_t i = turn % n;
            if (lines[i].waiting) {
                ++d.late;
            } else {
                send(i, Clock::now());
            }
        }
    }
    d.seconds = Seconds(Clock::now() - start);
    const auto giveUp = Clock::now() + kReplyTimeout;
    for (auto now = Clock::now(); now < giveUp;) {
        if (std::none_of(lines.begin(), lines.end(), [](const Line& l) { return l.waiting; })) {
            break;
        }
        now = receive(false, now);
    }
    d.withDrain = Seconds(Clock::now() - start);
    ::close(ep);
    return d;
}

// `--headless --instances N` on pseudo-terminals or TCP ports of its own, every host end open;
// its standard output read on a thread as a host's test reads it.
class ManySim {
  public:
    ManySim(const Options& o, Over over, int n) : process_(o.program, Args(o, over, n, dir_)) {
        const auto start = Clock::now();
        std::vector<int> ports(static_cast<std::size_t>(n), -1);
        for (int opened = 0; opened < n;) {
            const auto line = process_.NextLine(std::chrono::seconds(60));
            if (!line) {
                process_.Signal(SIGKILL);
                throw std::runtime_error("the simulator stopped before its " + std::to_string(n) +
                                         " ports were open: " + process_.Stderr());
            }
            const auto space = line->find(' ');
            if (!line->starts_with('@') || !line->substr(space).starts_with(" # open ")) continue;
            ++opened;
            if (over == Over::Tcp) {
                ports.at(std::stoul(line->substr(1, space - 1))) =
                    std::stoi(line->substr(line->rfind(':') + 1));
            }
        }
        openSeconds_ = Seconds(Clock::now() - start);
        process_.Lines.clear();
        for (int i = 0; i < n; ++i) {
            if (over == Over::Tcp) {
                const int fd = ConnectTcp(static_cast<std::uint16_t>(ports[i]));
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
                tcpHosts_.push_back(fd);
                hosts_.push_back(fd);
            } else {
                ptyHosts_.push_back(
                    std::make_unique<test::HostEnd>(dir_ / ("zqk" + std::to_string(i))));
                hosts_.push_back(ptyHosts_.back()->fd());
            }
        }
        drain_ = std::thread([this] {
            while (!stop_) {
                process_.NextLine(100ms);
                process_.Lines.clear();
            }
        });
    }
    ~ManySim() {
        stop_ = true;
        drain_.join();
        for (int fd : tcpHosts_) ::close(fd);
        ptyHosts_.clear();
        process_.Signal(SIGTERM);
        process_.Wait();
    }
    ManySim(const ManySim&) = delete;
    ManySim& operator=(const ManySim&) = delete;

    pid_t Pid() const { return process_.Pid(); }
    const std::vector<int>& Hosts() const { return hosts_; }
    // From its start to the last "# open".
    double OpenSeconds() const { return openSeconds_; }

  private:
    static std::vector<std::string> Args(const Options& o, Over over, int n,
                                         const test::TempDir& dir) {
        std::vector<std::string> args = {"--headless", "--instances", std::to_string(n)};
        args.insert(args.end(), o.simOptions.begin(), o.simOptions.end());
        if (over == Over::Tcp) {
            args.insert(args.end(), {"--tcp", "0"});
        } else {
            args.insert(args.end(), {"--pty", dir / "zqk%d"});
        }
        return args;
    }

    test::TempDir dir_;
    test::SimProcess process_;
    double openSeconds_ = 0;
    std::vector<std::unique_ptr<test::HostEnd>> ptyHosts_;
    std::vector<int> tcpHosts_;
    std::vector<int> hosts_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

// A subject's figures at N instruments.
struct Figures {
    std::vector<double> flatCpuUs, ratedCpuUs;  // CPU a query, one figure a round
    std::vector<double> flatRttUs, ratedRttUs;
    double flatQps = NAN;
    long threads = -1;
    long pssKiB = 0;
    double openSeconds = NAN;
    double cpuPercent = NAN;  // of a core, in the drive of many instruments
    double wakeupsSilent = NAN;
    long wrong = 0, late = 0;
};

// Rounds of one drive on each subject in turn, the order swapped each round, so that a change
// of the machine's load falls on both alike.
void Rounds(const Options& o, double perInstrument,
            std::vector<std::pair<pid_t, const std::vector<int>*>> subjects,
            std::vector<Figures*> into) {
    for (int r = 0; r < o.rounds; ++r) {
        for (std::size_t k = 0; k < subjects.size(); ++k) {
            const std::size_t s = r % 2 == 0 ? k : subjects.size() - 1 - k;
            const auto [pid, hosts] = subjects[s];
            Figures& f = *into[s];
            const double cpu0 = test::CpuSecondsExact(pid);
            Driven d = Drive(*hosts, perInstrument, o.round);
            const double cpuUs = (test::CpuSecondsExact(pid) - cpu0) * 1e6;
            const double perQuery = d.PerQuery(cpuUs);
            auto& rtt = perInstrument > 0 ? f.ratedRttUs : f.flatRttUs;
            (perInstrument > 0 ? f.ratedCpuUs : f.flatCpuUs).push_back(perQuery);
            rtt.insert(rtt.end(), d.rttUs.begin(), d.rttUs.end());
            if (perInstrument <= 0) {
                const double qps = static_cast<double>(d.replies) / d.seconds;
                f.flatQps = std::isnan(f.flatQps) ? qps : std::max(f.flatQps, qps);
            }
            f.wrong += d.wrong;
            f.late += d.late;
        }
    }
}

double WakeupsSilent(pid_t pid, double seconds) {
    const long switches0 = test::ContextSwitches(pid);
    std::this_thread::sleep_for(FromSeconds(seconds));
    return static_cast<double>(test::ContextSwitches(pid) - switches0) / seconds;
}

// N instruments on one kind of line: the floor and the simulator side by side, and each at one
// instrument for threads and memory.
struct LineFigures {
    int n = 0;
    Figures floor, sim, floorOne, simOne;
};

LineFigures OnLine(const Options& o, Over over, int n) {
    LineFigures out;
    out.n = n;
    std::fprintf(stderr, "%s, 1 instrument: threads and memory\n", Name(over));
    {
        EpollFloor floor(over, 1);
        ManySim sim(o, over, 1);
        for (int i = 0; i < 20; ++i) {
            Drive(floor.Hosts(), 0, 0.05);
            Drive(sim.Hosts(), 0, 0.05);
        }
        out.floorOne.pssKiB = PssKiB(floor.Pid());
        out.simOne.pssKiB = PssKiB(sim.Pid());
        out.floorOne.threads = ThreadsOf(floor.Pid());
        out.simOne.threads = ThreadsOf(sim.Pid());
    }
    std::fprintf(stderr, "%s, %d instruments: opening\n", Name(over), n);
    EpollFloor floor(over, n);
    ManySim sim(o, over, n);
    out.floor.openSeconds = floor.OpenSeconds();
    out.sim.openSeconds = sim.OpenSeconds();
    out.floor.threads = ThreadsOf(floor.Pid());
    out.sim.threads = ThreadsOf(sim.Pid());
    // Every line once, so that what a first query sets up is not counted.
    Drive(floor.Hosts(), 0, 0.2);
    Drive(sim.Hosts(), 0, 0.2);
    std::fprintf(stderr, "%s, %d instruments: flat out, %d rounds of %g s\n", Name(over), n,
                 o.rounds, o.round);
    const std::vector<std::pair<pid_t, const std::vector<int>*>> subjects = {
        {floor.Pid(), &floor.Hosts()}, {sim.Pid(), &sim.Hosts()}};
    Rounds(o, 0, subjects, {&out.floor, &out.sim});
    std::fprintf(stderr, "%s, %d instruments: 10 queries a second each\n", Name(over), n);
    Rounds(o, 10, subjects, {&out.floor, &out.sim});
    out.floor.pssKiB = PssKiB(floor.Pid());
    out.sim.pssKiB = PssKiB(sim.Pid());
    out.floor.threads = std::max(out.floor.threads, ThreadsOf(floor.Pid()));
    out.sim.threads = std::max(out.sim.threads, ThreadsOf(sim.Pid()));
    std::fprintf(stderr, "%s, %d instruments: silent, %g s\n", Name(over), n, o.silentSeconds);
    // Past the steps that the last queries started.
    std::this_thread::sleep_for(500ms);
    out.floor.wakeupsSilent = WakeupsSilent(floor.Pid(), o.silentSeconds);
    out.sim.wakeupsSilent = WakeupsSilent(sim.Pid(), o.silentSeconds);
    return out;
}

// The largest run: every instrument over TCP, one query a second each.
struct ManyFigures {
    int n = 0;
    Figures floor, sim;
    std::string note;
};

// The last number in text, or -1: a refusal ends with the most it takes.
long LastNumberIn(const std::string& text) {
    const std::size_t end = text.find_last_of("0123456789");
    if (end == std::string::npos) return -1;
    const std::size_t start = text.find_last_not_of("0123456789", end) + 1;
    return std::stol(text.substr(start, end + 1 - start));
}

// The simulator first, then the floor with as many, so that this process holds one set of host
// ends at a time. A simulator that refuses so many is measured with the most its message names.
ManyFigures Many(const Options& o, int n) {
    ManyFigures out;
    out.n = n;
    auto run = [&](pid_t pid, const std::vector<int>& hosts, Figures& f) {
        Drive(hosts, 0, 0.2);
        const double cpu0 = test::CpuSecondsExact(pid);
        Driven d = Drive(hosts, 1, o.manySeconds);
        f.cpuPercent = 100 * (test::CpuSecondsExact(pid) - cpu0) / d.withDrain;
        f.ratedRttUs = std::move(d.rttUs);
        f.wrong = d.wrong;
        f.late = d.late;
        f.threads = ThreadsOf(pid);
    };
    for (std::unique_ptr<ManySim> sim; !sim;) {
        std::fprintf(stderr, "TCP, %d instruments: the simulator\n", out.n);
        try {
            sim = std::make_unique<ManySim>(o, Over::Tcp, out.n);
        } catch (const std::runtime_error& e) {
            std::string why = e.what();
            while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) {
                why.pop_back();
            }
            const long most = LastNumberIn(why);
            if (!out.note.empty() || most < 2 || most >= out.n) {
                out.note += why + "\n";
                return out;
            }
            out.note = "the simulator refused " + Thousands(out.n) + " instruments (\"" + why +
                       "\"): measured at " + Thousands(most) + "\n";
            out.n = static_cast<int>(most);
            continue;
        }
        out.sim.openSeconds = sim->OpenSeconds();
        run(sim->Pid(), sim->Hosts(), out.sim);
    }
    std::fprintf(stderr, "TCP, %d instruments: the floor\n", out.n);
    EpollFloor floor(Over::Tcp, out.n);
    out.floor.openSeconds = floor.OpenSeconds();
    run(floor.Pid(), floor.Hosts(), out.floor);
    return out;
}

// One instrument, idle: each query finds its line quiet.
struct Idle {
    std::vector<Subject> subjects;  // same-work floor, sim: on the pty, then on TCP
    double allocationsPerQuery = NAN;
    std::vector<double> startTcpMs, startPtyMs;
    Subject::ClockRun clock;
    double instructionsPerQuery = NAN;
    std::string instructionsNote;
};

// The simulator under callgrind with `queries` idle queries; the instructions it ran in all.
double CallgrindTotal(const std::string& valgrind, const Options& o, int queries,
                      const test::TempDir& dir, std::string& note) {
    const std::string link = dir / ("zqk" + std::to_string(queries));
    const std::string out = dir / ("callgrind." + std::to_string(queries));
    std::vector<std::string> args = {
        "--tool=callgrind", "--callgrind-out-file=" + out, o.program, "--headless", "--pty", link};
    args.insert(args.end(), o.simOptions.begin(), o.simOptions.end());
    test::SimProcess sim(valgrind, args);
    if (!sim.WaitFor("# open ", std::chrono::seconds(120))) {
        sim.Signal(SIGKILL);
        note = "under callgrind the simulator did not open its port: " + sim.Stderr();
        return NAN;
    }
    {
        Host host(link);
        for (int i = 0; i < queries; ++i) {
            host.Query();
            std::this_thread::sleep_for(kIdleGap);
        }
        if (host.Failures() > 0) note = std::to_string(host.Failures()) + " queries unanswered";
    }
    sim.Signal(SIGTERM);
    sim.Wait(std::chrono::seconds(60));
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("totals:") || line.starts_with("summary:")) {
            return std::stod(line.substr(line.find(':') + 1));
        }
    }
    note = "no totals in " + out;
    return NAN;
}

std::string FindInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// By difference between two runs of different lengths, run at once: what starting and ending
// cost falls out, and callgrind's count does not move with the machine's load.
void Instructions(const Options& o, Idle& idle) {
    const std::string valgrind = FindInPath("valgrind");
    if (valgrind.empty()) {
        idle.instructionsNote = "valgrind not found (scripts/setup.sh installs it)";
        return;
    }
    std::fprintf(stderr, "callgrind, %d and %d queries\n", o.callgrindQueries,
                 3 * o.callgrindQueries);
    test::TempDir dir;
    std::string noteShort, noteLong;
    double shortRun = NAN;
    std::thread other(
        [&] { shortRun = CallgrindTotal(valgrind, o, o.callgrindQueries, dir, noteShort); });
    const double longRun = CallgrindTotal(valgrind, o, 3 * o.callgrindQueries, dir, noteLong);
    other.join();
    idle.instructionsPerQuery = (longRun - shortRun) / (2.0 * o.callgrindQueries);
    idle.instructionsNote = noteShort.empty() ? noteLong : noteShort;
}

Idle OneIdle(const Options& o, Floor& ptyFloor, Floor& tcpFloor, AllocationProbe& allocations) {
    Idle idle;
    std::fprintf(stderr, "one instrument, idle: %d queries each, interleaved\n", o.idleQueries);
    Simulator pty(o.program, o.simOptions);
    TcpSimulator tcp(o.program, o.simOptions);
    auto& s = idle.subjects;
    s.emplace_back("same-work floor", ptyFloor.Pid(), &ptyFloor.HostEnd(), nullptr);
    s.emplace_back("sim", pty.Pid(), &pty.HostEnd(), &pty);
    s.emplace_back("same-work floor, TCP", tcpFloor.Pid(), &tcpFloor.HostEnd(), nullptr);
    s.emplace_back("sim, TCP", tcp.process.Pid(), tcp.host.get(), nullptr);
    // Past the step that the hosts' opening of the lines started.
    std::this_thread::sleep_for(500ms);
    for (auto& subject : s) subject.wakeupsSilent = WakeupsSilent(subject.pid, o.silentSeconds);
    IdleRoundTrips(s, o.idleQueries);
    std::fprintf(stderr, "system calls, %d queries each\n", o.syscallQueries);
    SyscallsPerQuery(s, o.syscallQueries);

    std::fprintf(stderr, "clock, Total %d\n", o.total);
    pty.HostEnd().Send("T " + std::to_string(o.total) + "\n");
    pty.HostEnd().Query();  // T is taken before the run starts
    std::this_thread::sleep_until(HalfWayBetweenTicks(pty));
    const auto go = Clock::now();
    pty.HostEnd().Send("G\n");
    idle.clock = ClockResult(pty, go, o.total);
    for (auto& subject : s) subject.host = nullptr;  // gone with this function

    std::fprintf(stderr, "allocations, %d queries\n", o.allocationQueries);
    idle.allocationsPerQuery = allocations.PerQuery();
    std::fprintf(stderr, "start to # open, %d starts each\n", o.starts);
    idle.startTcpMs = StartTimes(o.program, {"--headless", "--tcp", "0"}, o.starts);
    idle.startPtyMs = StartTimes(o.program, {"--headless", "--pty"}, o.starts);
    Instructions(o, idle);
    return idle;
}

// The table: each figure beside its floor, the ratio, what it was before, the target, the
// verdict.
class Report {
  public:
    Report() {
        rows_.push_back({"", "floor", "sim", "sim / floor", "before", "target", "verdict"});
    }

    void Heading(const std::string& text) { rows_.push_back({text}); }
    // A figure with a target on the ratio to its floor.
    void Ratio(const std::string& label, double floor, double sim, int decimals,
               const std::string& before, double most) {
        const double ratio = floor > 0 ? sim / floor : NAN;
        rows_.push_back({label, Format(floor, decimals), Format(sim, decimals), Format(ratio, 2),
                         before, "<= " + Format(most, 1) + " x floor",
                         std::isnan(ratio) ? "-" : Verdict(ratio <= most)});
    }
    // A figure with a target of its own; the floor's beside it where there is one.
    void Figure(const std::string& label, double floor, double sim, int decimals,
                const std::string& before, const std::string& target, bool met) {
        rows_.push_back({label, Format(floor, decimals), Format(sim, decimals),
                         floor > 0 ? Format(sim / floor, 2) : "-", before, target,
                         std::isnan(sim) ? "-" : Verdict(met)});
    }
    void Plain(const std::string& label, double floor, double sim, int decimals,
               const std::string& before = "") {
        rows_.push_back({label, Format(floor, decimals), Format(sim, decimals),
                         floor > 0 ? Format(sim / floor, 2) : "-", before, "", ""});
    }
    // Replies that were not the instrument's, and a host's turns at a rate that found its last
    // query still unanswered (so it sent none): shown when there were any.
    void Mishaps(const std::string& at, const Figures& floor, const Figures& sim) {
        if (floor.wrong + sim.wrong > 0) {
            Plain("  wrong replies" + at, static_cast<double>(floor.wrong),
                  static_cast<double>(sim.wrong), 0);
        }
        if (floor.late + sim.late > 0) {
            Plain("  turns that found the last query unanswered" + at,
                  static_cast<double>(floor.late), static_cast<double>(sim.late), 0);
        }
    }
    void Print() const { PrintTable(rows_); }

  private:
    std::vector<std::vector<std::string>> rows_;
};

double Median(const std::vector<double>& v) {
    return Percentile(v, 0.5);
}

void ReportLine(Report& r, const LineFigures& f, Over over, const char* flatBefore,
                const char* ratedBefore) {
    const std::string at = " (" + std::string(Name(over)) + ", N = " + Thousands(f.n) + ")";
    r.Heading(std::string(Name(over)) + ", " + Thousands(f.n) + " instruments in one process");
    r.Plain("threads, N = 1 (" + std::string(Name(over)) + ")",
            static_cast<double>(f.floorOne.threads), static_cast<double>(f.simOne.threads), 0,
            "4-6 an instrument");
    r.Figure("threads" + at, static_cast<double>(f.floor.threads),
             static_cast<double>(f.sim.threads), 0, "4-6 an instrument", "same as N = 1",
             f.sim.threads == f.simOne.threads);
    r.Plain("start until every port is open (s)" + at, f.floor.openSeconds, f.sim.openSeconds, 2);
    r.Ratio("flat out: CPU a query, median of rounds (us)" + at, Median(f.floor.flatCpuUs),
            Median(f.sim.flatCpuUs), 1, flatBefore, 1.5);
    r.Plain("flat out: queries a second, best round" + at, f.floor.flatQps, f.sim.flatQps, 0);
    r.Ratio("flat out: round trip, p99 (us)" + at, Percentile(f.floor.flatRttUs, 0.99),
            Percentile(f.sim.flatRttUs, 0.99), 0, "", 1.5);
    r.Ratio("10 a second each: CPU a query, median (us)" + at, Median(f.floor.ratedCpuUs),
            Median(f.sim.ratedCpuUs), 1, ratedBefore, 1.2);
    r.Ratio("10 a second each: round trip, p99 (us)" + at, Percentile(f.floor.ratedRttUs, 0.99),
            Percentile(f.sim.ratedRttUs, 0.99), 0, "", 1.5);
    auto beyondFirst = [&](const Figures& one, const Figures& all) {
        return static_cast<double>(all.pssKiB - one.pssKiB) / (f.n - 1);
    };
    const double simPer = beyondFirst(f.simOne, f.sim);
    r.Figure("memory an instrument beyond the first, PSS (KiB)" + at,
             beyondFirst(f.floorOne, f.floor), simPer, 1, "about 59", "<= 8", simPer <= 8);
    r.Figure("wake-ups a second, every line silent" + at, f.floor.wakeupsSilent,
             f.sim.wakeupsSilent, 1, "134 at N = 1,000", "0", f.sim.wakeupsSilent < 0.5);
    r.Mishaps(at, f.floor, f.sim);
}

void PrintAll(const Options& o, const Limits& limits, const std::vector<LineFigures>& lines,
              const ManyFigures& many, const Idle& idle, const std::string& loadBefore) {
    Report r;
    for (const auto& f : lines) {
        const bool pty = &f == &lines.front();
        ReportLine(r, f, pty ? Over::Pty : Over::Tcp, pty ? "4.4 x (25.6 us)" : "3.6 x",
                   pty ? "1.41 x" : "1.16 x");
    }
    const Figures& floor = many.floor;
    const Figures& sim = many.sim;
    const std::string at = " (TCP, N = " + Thousands(many.n) + ")";
    r.Heading("TCP, " + Thousands(many.n) + " instruments in one process, one query a second each");
    r.Figure("start until every port is open (s)" + at, floor.openSeconds, sim.openSeconds, 2, "",
             "<= 1", sim.openSeconds <= 1);
    r.Figure("CPU (% of a core)" + at, floor.cpuPercent, sim.cpuPercent, 2, "", "<= 5",
             sim.cpuPercent <= 5);
    const double p99 = Percentile(sim.ratedRttUs, 0.99);
    r.Figure("round trip, p99 (us)" + at, Percentile(floor.ratedRttUs, 0.99), p99, 0, "", "< 5,000",
             p99 < 5000);
    r.Plain("threads" + at, static_cast<double>(floor.threads), static_cast<double>(sim.threads),
            0);
    r.Mishaps(at, floor, sim);

    r.Heading("one instrument, idle (queries " + std::to_string(kIdleGap.count()) +
              " ms apart, interleaved with the same-work floor)");
    for (std::size_t k = 0; k + 1 < idle.subjects.size(); k += 2) {
        const Subject& fl = idle.subjects[k];
        const Subject& s = idle.subjects[k + 1];
        const char* line = k == 0 ? " (pty)" : " (TCP)";
        r.Ratio(std::string("CPU a query, median (us)") + line, Percentile(fl.cpuUs, 0.5),
                Percentile(s.cpuUs, 0.5), 1, k == 0 ? "1.34-1.46 x" : "1.0-1.05 x", 1.2);
        r.Plain(std::string("round trip, median (us)") + line, Percentile(fl.rttUs, 0.5),
                Percentile(s.rttUs, 0.5), 0);
        r.Figure(std::string("system calls a query") + line, fl.syscallsPerQuery,
                 s.syscallsPerQuery, 1, "4", "<= 4", s.syscallsPerQuery <= 4);
        r.Figure(std::string("wake-ups a second, silent line") + line, fl.wakeupsSilent,
                 s.wakeupsSilent, 1, "0.2-0.4", "0", s.wakeupsSilent < 0.5);
    }
    r.Figure("user instructions a query (callgrind, pty)", NAN, idle.instructionsPerQuery, 0,
             "3,633", "<= 1,200", idle.instructionsPerQuery <= 1200);
    r.Figure("allocations a query (pty)", NAN, idle.allocationsPerQuery, 2, "0", "0",
             idle.allocationsPerQuery == 0);
    const double tcpStart = Percentile(idle.startTcpMs, 0.5);
    const double ptyStart = Percentile(idle.startPtyMs, 0.5);
    r.Figure("start to # open, --tcp 0, median (ms)", NAN, tcpStart, 1, "6.0", "<= 20",
             tcpStart <= 20);
    r.Figure("start to # open, --pty, median (ms)", NAN, ptyStart, 1, "107", "<= 120",
             ptyStart <= 120);
    r.Figure("clock, Total " + std::to_string(o.total) + ": end against wall-clock time (ms)", NAN,
             idle.clock.errorMs, 1, "within 0.2", "within a tick (1,000)",
             std::abs(idle.clock.errorMs) < 1000);

    std::string options;
    for (const auto& option : o.simOptions) options += " " + option;
    std::printf("zqk-loop-bench: %s%s; %d rounds of %g s; load average before %s, after %s\n",
                o.program.c_str(), options.c_str(), o.rounds, o.round, loadBefore.c_str(),
                LoadAverage().c_str());
    std::printf("descriptors (RLIMIT_NOFILE) %ld; kernel.pty.max %ld, %ld in use at the start\n",
                limits.descriptors, limits.ptyMax, limits.ptyInUse);
    for (const auto& note : limits.notes) std::printf("%s\n", note.c_str());
    if (!many.note.empty()) std::printf("%s", many.note.c_str());
    if (!idle.instructionsNote.empty()) {
        std::printf("callgrind: %s\n", idle.instructionsNote.c_str());
    }
    std::puts("");
    r.Print();
    std::puts("\nsystem calls a query, by name:");
    for (const auto& s : idle.subjects) {
        std::printf("  %s: %s\n", s.name.c_str(), s.syscallsByName.c_str());
    }
}

void Run(const Options& o) {
    const std::string loadBefore = LoadAverage();
    // Forked while this process has one thread.
    AllocationProbe allocations(o.allocationQueries);
    Floor ptyFloor(Floor::Over::Pty, true);
    Floor tcpFloor(Floor::Over::Tcp, true);
    Limits limits =
        RaiseLimits(Limits::kSimDescriptorsPerTcpInstrument * std::max(o.many, o.instances) + 1024);
    const int ptyN = limits.PtyInstances(o.instances);
    const int tcpN = limits.TcpInstances(o.instances);
    const int manyN = limits.TcpInstances(o.many);
    std::vector<LineFigures> lines;
    lines.push_back(OnLine(o, Over::Pty, ptyN));
    lines.push_back(OnLine(o, Over::Tcp, tcpN));
    const ManyFigures many = Many(o, manyN);
    const Idle idle = OneIdle(o, ptyFloor, tcpFloor, allocations);
    PrintAll(o, limits, lines, many, idle, loadBefore);
}

}  // namespace
}  // namespace zqk::bench

int main(int argc, char** argv) {
    CLI::App app{
        "Serves many instruments from one simulator process and from one thread with epoll,\n"
        "and one idle instrument beside the same-work floor; prints each figure beside its\n"
        "floor with its target. A full run takes a few minutes.",
        "zqk-loop-bench"};
    zqk::bench::Options o;
    bool quick = false;
    // The smaller sizes become the defaults, so that options given beside --quick still hold.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") o.Quick();
    }
    std::string pollMs;
    app.add_option("--sim", o.program,
                   "the simulator to measure (default: the one built with this)")
        ->type_name("PATH");
    app.add_option("--instances", o.instances, "instruments of the flat-out and 10/s runs")
        ->check(CLI::Range(2, 100'000));
    app.add_option("--many", o.many, "instruments of the largest run, over TCP")
        ->check(CLI::Range(2, 100'000));
    app.add_option("--round", o.round, "seconds of one round on one subject")->type_name("S");
    app.add_option("--rounds", o.rounds, "rounds, each subject in turn")->check(CLI::Range(1, 100));
    app.add_option("--many-seconds", o.manySeconds, "seconds of the largest run")->type_name("S");
    app.add_option("--idle-queries", o.idleQueries, "idle queries of each subject")
        ->check(CLI::Range(10, 100'000));
    app.add_option("--callgrind-queries", o.callgrindQueries,
                   "queries of the shorter callgrind run (the longer has three times as many)")
        ->check(CLI::Range(5, 10'000));
    app.add_option("--poll-ms", pollMs, "given to every simulator measured")->type_name("MS");
    app.add_flag("--quick", quick, "smaller sizes and shorter runs as defaults (a smoke run)");
    try {
        app.parse(argc, argv);
        // Checked here: CLI11's own range check names the largest double in its message.
        if (!(o.round > 0)) throw CLI::ValidationError("--round", "must be above 0");
        if (!(o.manySeconds > 0)) throw CLI::ValidationError("--many-seconds", "must be above 0");
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!pollMs.empty()) o.simOptions = {"--poll-ms", pollMs};
    signal(SIGPIPE, SIG_IGN);
    try {
        zqk::bench::Run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqk-loop-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
