// Plays the host on pseudo-terminals against a minimal responder (the floor) and against the
// headless simulator, and prints one table: round trips, query rates, CPU, memory, clock, pace.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>

#include "line_bench.hpp"
#include "line_bench_probes.hpp"
#include "proc_stat.hpp"

namespace zqk::bench {

// The other members are computed from the member scale, so it has to be declared before them.
// Lower bounds keep short runs meaningful: at 0.2 the idle queries are 60, but the starts would be
// 4 and are raised to 5; at 0.1 the idle queries would be 30 and are raised to 50. The number of
// rate slices and of paced replies does not scale.
Settings::Settings(std::string sim, double factor)
    : program(std::move(sim)),
      scale(factor),
      silentSeconds(10 * scale),
      loopSeconds(10 * scale),
      rateSlices(5),
      rateSlice(1 * scale),
      idleQueries(std::max(50, static_cast<int>(std::lround(300 * scale)))),
      memoryQueries(std::max(1000L, std::lround(100'000 * scale))),
      total(std::max(2, static_cast<int>(std::lround(10 * scale)))),
      pacedReplies(20),
      starts(std::max(5, static_cast<int>(std::lround(20 * scale)))),
      syscallQueries(std::max(10, static_cast<int>(std::lround(50 * scale)))),
      allocationQueries(std::max(50, static_cast<int>(std::lround(300 * scale)))) {}

namespace {

// An open, silent line for all three at once.
void SilentLine(const Settings& settings, std::vector<Subject>& subjects) {
    std::fprintf(stderr, "silent line, %.0f s\n", settings.silentSeconds);
    // Work left over from starting up should fall before the first readings, not inside the
    // measured time.
    std::this_thread::sleep_for(500ms);
    std::vector<double> cpu0;
    std::vector<long> switches0;
    for (auto& s : subjects) {
        cpu0.push_back(test::CpuSeconds(s.pid));
        switches0.push_back(test::ContextSwitches(s.pid));
    }
    std::this_thread::sleep_for(FromSeconds(settings.silentSeconds));
    // cpuSilent is CPU seconds over the whole wait, but wakeupsSilent is a rate: 50 context
    // switches in 10 s give 5.
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        subjects[i].cpuSilent = test::CpuSeconds(subjects[i].pid) - cpu0[i];
        subjects[i].wakeupsSilent =
            static_cast<double>(test::ContextSwitches(subjects[i].pid) - switches0[i]) /
            settings.silentSeconds;
    }
}

// A run of Total with a silent host, on both simulators at once.
void ClockWithASilentHost(const Settings& settings, std::vector<Subject>& subjects) {
    std::fprintf(stderr, "clock, silent host, Total %d\n", settings.total);
    std::vector<std::pair<Clock::time_point, Subject*>> goes;
    for (auto& s : subjects) {
        // The floors have no simulator behind them and so no clock to measure.
        if (!s.sim) continue;
        s.host->Send("T " + std::to_string(settings.total) + "\n");
        goes.emplace_back(HalfWayBetweenTicks(*s.sim), &s);
    }
    // Earliest first: sleeping until a later start before an earlier one would send the earlier G
    // too late.
    std::sort(goes.begin(), goes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, s] : goes) {
        std::this_thread::sleep_until(at);
        // The planned time is replaced by the moment just before G is sent, so a late wake-up from
        // the sleep does not count as an error of the clock.
        at = Clock::now();
        s->host->Send("G\n");
    }
    // Results are taken only after every G is out, so that the runs overlap instead of following
    // one another.
    for (auto& [at, s] : goes) s->clockSilent = ClockResult(*s->sim, at, settings.total);
}

// Back to back without a break; the simulators run a Total meanwhile.
void BackToBack(const Settings& settings, std::vector<Subject>& subjects) {
    for (auto& s : subjects) {
        std::fprintf(stderr, "back-to-back, %s, %.0f s\n", s.name.c_str(), settings.loopSeconds);
        if (!s.sim) {
            LongLoop(s, settings.loopSeconds);
            continue;
        }
        s.host->Send("T " + std::to_string(settings.total) + "\n");
        // Its reply shows that T has been taken before the run starts.
        s.host->Query();
        std::this_thread::sleep_until(HalfWayBetweenTicks(*s.sim));
        const auto go = Clock::now();
        s.host->Send("G\n");
        // With a Total of 10 this is 13 s after G; it bounds the condition below if the end of the
        // run is never seen.
        const auto deadline = go + std::chrono::seconds(settings.total + 3);
        // The condition holds while the run has not been seen to stop since go and the deadline
        // has not passed.
        LongLoop(s, settings.loopSeconds, [&] {
            return !s.sim->WaitRunning(false, go, Clock::now()) && Clock::now() < deadline;
        });
        s.clockLoop = ClockResult(*s.sim, go, settings.total);
    }
}

// Over TCP, the floors and the simulators in turn: idle round trips, the rate back to back and
// the system calls a query.
std::vector<Subject> OverTcp(const Settings& settings, Floor& floor, Floor& sameWork) {
    std::fprintf(stderr, "over TCP: idle round trips, %d queries each, and rates\n",
                 settings.idleQueries);
    // Both simulators live only as long as this function, while the floors belong to the caller.
    TcpSimulator sim(settings.program, {});
    TcpSimulator fast(settings.program, {"--poll-ms", "0"});
    std::vector<Subject> subjects;
    subjects.emplace_back("floor", floor.Pid(), &floor.HostEnd(), nullptr);
    subjects.emplace_back("same-work floor", sameWork.Pid(), &sameWork.HostEnd(), nullptr);
    // The simulator pointer stays null even here: only the clock measurements use it, and none are
    // made over TCP.
    subjects.emplace_back("sim", sim.process.Pid(), sim.host.get(), nullptr);
    subjects.emplace_back("sim --poll-ms 0", fast.process.Pid(), fast.host.get(), nullptr);
    IdleRoundTrips(subjects, settings.idleQueries);
    Rates(subjects, settings.rateSlices, settings.rateSlice);
    SyscallsPerQuery(subjects, settings.syscallQueries);
    // Run adds up failures for the pseudo-terminal subjects alone, so those over TCP are told
    // here, while the hosts still exist.
    for (auto& s : subjects) {
        if (s.host->Failures() > 0) {
            std::fprintf(stderr, "TCP, %s: %d queries unanswered\n", s.name.c_str(),
                         s.host->Failures());
        }
        s.host = nullptr;  // gone with this function
    }
    return subjects;
}

// Memory over many queries and the paced line, each on a fresh simulator of its own.
Extras MeasureAlone(const Settings& settings, AllocationProbe& allocations) {
    Extras extras;
    std::fprintf(stderr, "allocations, %d queries\n", settings.allocationQueries);
    extras.allocationsPerQuery = allocations.PerQuery();
    std::fprintf(stderr, "memory, %s queries\n", Thousands(settings.memoryQueries).c_str());
    {
        // A fresh process, so that earlier measurements do not show in its memory; the block ends
        // it before the start times are taken. Reading the memory at the start, half way and at
        // the end separates growth that levels off after warming up from growth that goes on with
        // each query.
        Simulator sim(settings.program, {"--poll-ms", "0"});
        std::this_thread::sleep_for(200ms);
        extras.rssStart = test::RssKiB(sim.Pid());
        const auto start = Clock::now();
        const long half = settings.memoryQueries / 2;
        for (long i = 0; i < half; ++i) sim.HostEnd().Query();
        extras.rssHalf = test::RssKiB(sim.Pid());
        // Starts at half and runs to the full count, so an odd number loses no query: 1001 splits
        // into 500 and 501.
        for (long i = half; i < settings.memoryQueries; ++i) sim.HostEnd().Query();
        extras.rssEnd = test::RssKiB(sim.Pid());
        extras.memoryQps =
            static_cast<double>(settings.memoryQueries) / Seconds(Clock::now() - start);
        if (sim.HostEnd().Failures() > 0) {
            std::fprintf(stderr, "memory run: %d queries unanswered\n", sim.HostEnd().Failures());
        }
    }

    std::fprintf(stderr, "start to # open, %d starts each\n", settings.starts);
    extras.startTcpMs = StartTimes(settings.program, {"--tcp", "0"}, settings.starts);
    extras.startPtyMs = StartTimes(settings.program, {"--pty"}, settings.starts);

    std::fprintf(stderr, "pace, %d replies\n", settings.pacedReplies);
    Simulator sim(settings.program, {"--pace"});
    // One query more than the replies wanted, as the first is left out: 21 queries give at most 20
    // figures. Each is the time from the first to the last of one reply, in milliseconds, so the
    // wait before the reply begins is not in it.
    for (int i = 0; i < settings.pacedReplies + 1; ++i) {
        auto r = sim.HostEnd().Query();
        if (r && i > 0) extras.pacedMs.push_back(Seconds(r->last - r->first) * 1e3);
        std::this_thread::sleep_for(kIdleGap);
    }
    return extras;
}

// Starts every long-lived process up front, then measures them in turn. The pseudo-terminal
// subjects share their processes across all steps, so the silent line comes first, before any
// load. MeasureAlone and OverTcp run while these processes are still alive but no longer queried.
// The report is printed last, after all of them have been let go.
void Run(const Settings& settings) {
    const std::string loadBefore = LoadAverage();
    // Forked first, while this process has one thread (the drains of the floors' events
    // allocate nothing).
    AllocationProbe allocations(settings.allocationQueries);
    auto floor = std::make_unique<Floor>();
    auto tcpFloor = std::make_unique<Floor>(Floor::Over::Tcp);
    auto sameWork = std::make_unique<Floor>(Floor::Over::Pty, true);
    auto tcpSameWork = std::make_unique<Floor>(Floor::Over::Tcp, true);
    auto simDefault = std::make_unique<Simulator>(settings.program, std::vector<std::string>{});
    auto simFast =
        std::make_unique<Simulator>(settings.program, std::vector<std::string>{"--poll-ms", "0"});
    std::vector<Subject> subjects;
    subjects.emplace_back("floor", floor->Pid(), &floor->HostEnd(), nullptr);
    subjects.emplace_back("same-work floor", sameWork->Pid(), &sameWork->HostEnd(), nullptr);
    subjects.emplace_back("sim", simDefault->Pid(), &simDefault->HostEnd(), simDefault.get());
    subjects.emplace_back("sim --poll-ms 0", simFast->Pid(), &simFast->HostEnd(), simFast.get());
    std::fprintf(stderr, "measuring %s, scale %g\n", settings.program.c_str(), settings.scale);

    SilentLine(settings, subjects);
    ClockWithASilentHost(settings, subjects);
    std::fprintf(stderr, "back-to-back rates, %d slices of %g s each\n", settings.rateSlices,
                 settings.rateSlice);
    Rates(subjects, settings.rateSlices, settings.rateSlice);
    BackToBack(settings, subjects);
    std::fprintf(stderr, "idle round trips, %d queries each\n", settings.idleQueries);
    IdleRoundTrips(subjects, settings.idleQueries);
    std::fprintf(stderr, "system calls, %d queries each\n", settings.syscallQueries);
    SyscallsPerQuery(subjects, settings.syscallQueries);
    Extras extras = MeasureAlone(settings, allocations);
    extras.tcp = OverTcp(settings, *tcpFloor, *tcpSameWork);

    // Summed before the resets, because each host pointer leads into a floor or simulator that
    // they destroy. From there on only the figures stored in subjects may be used.
    int failures = 0;
    for (auto& s : subjects) failures += s.host->Failures();
    simDefault.reset();
    simFast.reset();
    floor.reset();
    tcpFloor.reset();
    sameWork.reset();
    tcpSameWork.reset();
    PrintReport(settings, subjects, extras, failures, loadBefore);
}

}  // namespace
}  // namespace zqk::bench

// Exits with 0 after a full run or a request for help, 2 for a bad command line and 1 when a
// measurement throws.
int main(int argc, char** argv) {
    CLI::App app{
        "Plays the host against a minimal responder and the headless simulator on\n"
        "pseudo-terminals and prints one table. A full run takes about 2 minutes.",
        "zqk-line-bench"};
    double scale = 1.0;
    bool quick = false;
    std::string program = zqk::test::BuiltSimulator();
    auto* scaleOption =
        app.add_option("--scale", scale, "scale every duration and count by F")->type_name("F");
    app.add_flag("--quick", quick, "scale every duration and count by 0.2 (a smoke run)")
        ->excludes(scaleOption);
    app.add_option("--sim", program, "the simulator to measure (default: the one built with this)")
        ->type_name("PATH");
    try {
        // The check that follows is written as a negation so that NaN is refused along with 0 and
        // negative numbers. Its ValidationError is a ParseError, so the handler below reports it
        // like any other bad option.
        app.parse(argc, argv);
        // Checked here: CLI11's own range check names the largest double in its message.
        if (!(scale > 0)) throw CLI::ValidationError("--scale", "must be above 0");
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The options exclude each other, so this never overrides a scale the user gave.
    if (quick) scale = 0.2;
    // Writing to a process that has gone then fails with EPIPE, which can be handled, instead of
    // ending the benchmark by a signal.
    signal(SIGPIPE, SIG_IGN);
    try {
        // An exception leaving Run destroys the floors and simulators made so far, before the
        // message is printed.
        zqk::bench::Run(zqk::bench::Settings(program, scale));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqk-line-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
