// Many instruments: one simulator process serving N of them (--instances N) against N floor
// processes, for N of 1, 64, 256 and 1,000. For each: the time until every port is open, CPU
// and wake-ups a second while every line is open and silent, memory, the idle round trip of
// queries spread over the instruments, and (up to 256) the CPU with each instrument queried
// 20 times a second.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "line_bench.hpp"
#include "proc_stat.hpp"
#include "temp_dir.hpp"

namespace zqk::bench {
namespace {

struct Figures {
    double openSeconds = 0;
    double cpuPercent = 0;  // of one core, silent
    double wakeupsPerSecond = 0;
    double memoryMiB = 0;
    std::vector<double> rttUs;
    // With every instrument queried kQueriesPerInstrument times a second (NAN when not run).
    double loadedCpuPercent = NAN;
    double loadedQps = NAN;
};

// A rig's host suites at work: each instrument queried this often. One host plays them all, a
// query at a time, so past a few thousand a second it falls behind (the rate reached is shown).
constexpr double kQueriesPerInstrument = 20;
constexpr int kMostLoaded = 256;

// What the processes used together while every line stayed open and silent for `seconds`.
void Silent(const std::vector<int>& pids, double seconds, Figures& f) {
    double cpu0 = 0;
    long switches0 = 0;
    for (int pid : pids) {
        cpu0 += test::CpuSecondsExact(pid);
        switches0 += test::ContextSwitches(pid);
    }
    std::this_thread::sleep_for(FromSeconds(seconds));
    double cpu = -cpu0;
    long switches = -switches0;
    long pss = 0;
    for (int pid : pids) {
        cpu += test::CpuSecondsExact(pid);
        switches += test::ContextSwitches(pid);
        pss += PssKiB(pid);
    }
    f.cpuPercent = std::max(0.0, 100 * cpu / seconds);  // a process gone meanwhile reads less
    f.wakeupsPerSecond = static_cast<double>(switches) / seconds;
    f.memoryMiB = static_cast<double>(pss) / 1024;
}

// Queries spread over the hosts, one at a time; each host waits kIdleGap or more between its
// own, so that a query finds its instrument idle, not in the pause after its last step.
void RoundTrips(const std::vector<Host*>& hosts, int queries, Figures& f) {
    const auto pause = std::max<Clock::duration>(kIdleGap / hosts.size(), 1ms);
    for (int i = 0; i < queries; ++i) {
        Host& host = *hosts[static_cast<std::size_t>(i) * 7919 % hosts.size()];
        if (auto r = host.Query()) f.rttUs.push_back(Seconds(r->last - r->sent) * 1e6);
        std::this_thread::sleep_for(pause);
    }
}

// Every host queried kQueriesPerInstrument times a second for `seconds`, the queries spread
// evenly over the hosts and the time: the CPU the processes used meanwhile, and the rate reached.
void Loaded(const std::vector<int>& pids, const std::vector<Host*>& hosts, double seconds,
            Figures& f) {
    if (hosts.size() > static_cast<std::size_t>(kMostLoaded)) return;
    double cpu = 0;
    for (int pid : pids) cpu -= test::CpuSecondsExact(pid);
    const auto slot =
        FromSeconds(1.0 / (kQueriesPerInstrument * static_cast<double>(hosts.size())));
    const auto start = Clock::now();
    const auto end = start + FromSeconds(seconds);
    std::size_t sent = 0;
    for (auto next = start; next < end; next += slot, ++sent) {
        std::this_thread::sleep_until(next);
        hosts[sent % hosts.size()]->Query();
    }
    const double took = Seconds(Clock::now() - start);
    for (int pid : pids) cpu += test::CpuSecondsExact(pid);
    f.loadedCpuPercent = 100 * cpu / took;
    f.loadedQps = static_cast<double>(sent) / took;
}

Figures MeasureFloor(int n, double seconds, int queries) {
    Figures f;
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Floor>> floors;
    for (int i = 0; i < n; ++i) floors.push_back(std::make_unique<Floor>());
    f.openSeconds = Seconds(Clock::now() - start);
    std::vector<int> pids;
    std::vector<Host*> hosts;
    for (auto& floor : floors) {
        pids.push_back(floor->Pid());
        hosts.push_back(&floor->HostEnd());
    }
    std::this_thread::sleep_for(500ms);
    Silent(pids, seconds, f);
    RoundTrips(hosts, queries, f);
    Loaded(pids, hosts, seconds, f);
    return f;
}

Figures MeasureSimulator(const std::string& program, int n, double seconds, int queries) {
    Figures f;
    test::TempDir dir;
    const auto start = Clock::now();
    test::SimProcess sim(program,
                         {"--headless", "--instances", std::to_string(n), "--pty", dir / "zqk%d"});
    for (int opened = 0; opened < n;) {
        const auto line = sim.NextLine(std::chrono::seconds(60));
        if (!line) throw std::runtime_error("the simulator stopped: " + sim.Stderr());
        if (line->find(" # open ") != std::string::npos) ++opened;
    }
    f.openSeconds = Seconds(Clock::now() - start);
    std::vector<std::unique_ptr<Host>> hosts;
    std::vector<Host*> plain;
    for (int i = 0; i < n; ++i) {
        hosts.push_back(std::make_unique<Host>(dir / ("zqk" + std::to_string(i))));
        plain.push_back(hosts.back().get());
    }
    std::this_thread::sleep_for(500ms);
    Silent({sim.Pid()}, seconds, f);
    RoundTrips(plain, queries, f);
    Loaded({sim.Pid()}, plain, seconds, f);
    return f;
}

// Every instrument's pseudo-terminal is open here too.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void Print(int n, const Figures& floor, const Figures& sim) {
    auto row = [](const char* label, double a, double b, int decimals) {
        std::printf("  %-36s %12.*f %12.*f", label, decimals, a, decimals, b);
        // A floor that shows as 0 gives no ratio worth printing.
        if (a >= 0.5 * std::pow(10.0, -decimals)) {
            std::printf(" %8.2f\n", b / a);
        } else {
            std::printf(" %8s\n", "-");
        }
    };
    std::printf("%d instrument%s                            floor          sim    ratio\n", n,
                n == 1 ? " " : "s");
    row("start until every port is open (s)", floor.openSeconds, sim.openSeconds, 2);
    row("CPU, silent (% of a core)", floor.cpuPercent, sim.cpuPercent, 2);
    row("wake-ups a second, silent", floor.wakeupsPerSecond, sim.wakeupsPerSecond, 0);
    row("memory, PSS (MiB)", floor.memoryMiB, sim.memoryMiB, 1);
    row("idle round trip, median (us)", Percentile(floor.rttUs, 0.5), Percentile(sim.rttUs, 0.5),
        0);
    row("idle round trip, p99 (us)", Percentile(floor.rttUs, 0.99), Percentile(sim.rttUs, 0.99), 0);
    if (!std::isnan(sim.loadedCpuPercent)) {
        row("CPU, each queried 20/s (% of a core)", floor.loadedCpuPercent, sim.loadedCpuPercent,
            1);
        row("  queries a second reached", floor.loadedQps, sim.loadedQps, 0);
    }
    if (n >= 1000) {
        std::printf(
            "  target for %d silent instruments: CPU under 2 %% of a core (%s), memory "
            "under 100 MiB (%s)\n",
            n, sim.cpuPercent < 2 ? "met" : "MISSED", sim.memoryMiB < 100 ? "met" : "MISSED");
    }
}

}  // namespace
}  // namespace zqk::bench

int main(int argc, char** argv) {
    CLI::App app{
        "Serves N instruments from one simulator process and from N floor processes,\n"
        "and prints CPU, wake-ups, memory and round trips side by side.",
        "zqk-instances-bench"};
    std::vector<int> counts = {1, 64, 256, 1000};
    double seconds = 5;
    int queries = 200;
    std::string program = zqk::test::BuiltSimulator();
    app.add_option("--counts", counts, "how many instruments, each in turn")->type_name("N...");
    app.add_option("--silent", seconds, "seconds of silent lines measured")->type_name("S");
    app.add_option("--queries", queries, "idle round trips, spread over the instruments");
    app.add_option("--sim", program, "the simulator to measure (default: the one built with this)");
    CLI11_PARSE(app, argc, argv);
    using namespace zqk::bench;
    RaiseDescriptorLimit();
    std::printf("zqk-instances-bench: %s; load average before %s\n\n", program.c_str(),
                LoadAverage().c_str());
    for (int n : counts) {
        std::fprintf(stderr, "%d floor processes\n", n);
        const Figures floor = MeasureFloor(n, seconds, queries);
        std::fprintf(stderr, "one simulator, %d instruments\n", n);
        const Figures sim = MeasureSimulator(program, n, seconds, queries);
        Print(n, floor, sim);
    }
    std::printf("\nload average after %s\n", LoadAverage().c_str());
}
