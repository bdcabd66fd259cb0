// The measurements: round trips, rates, long loops and the clock's runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "line_bench.hpp"
#include "line_bench_probes.hpp"
#include "proc_stat.hpp"

namespace zqk::bench {

namespace {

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

}  // namespace

long PssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    }
    return 0;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Round robin, so that a change in the machine's load falls on every subject alike; each one
// waits kIdleGap between its queries. A query's CPU is what its process spent from just before
// the query until the next subject's: the reply and the events after it.
void IdleRoundTrips(std::vector<Subject>& subjects, int count) {
    const auto pause = kIdleGap / static_cast<int>(subjects.size());
    std::vector<long> switches0;
    for (int i = 0; i < 3 + count; ++i) {
        // The first few warm caches up and are not counted.
        if (i == 3) {
            for (auto& s : subjects) switches0.push_back(test::ContextSwitches(s.pid));
        }
        for (auto& s : subjects) {
            const double cpu0 = test::CpuSecondsExact(s.pid);
            auto r = s.host->Query();
            std::this_thread::sleep_for(pause);
            if (i < 3) continue;
            if (r) s.rttUs.push_back(Seconds(r->last - r->sent) * 1e6);
            s.cpuUs.push_back((test::CpuSecondsExact(s.pid) - cpu0) * 1e6);
        }
    }
    for (std::size_t k = 0; k < subjects.size(); ++k) {
        Subject& s = subjects[k];
        s.switchesPerQuery =
            static_cast<double>(test::ContextSwitches(s.pid) - switches0[k]) / count;
    }
}

std::vector<double> StartTimes(const std::string& program, const std::vector<std::string>& args,
                               int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        test::SimProcess sim(program, args);
        if (sim.WaitFor("# open")) ms.push_back(Seconds(Clock::now() - start) * 1e3);
    }
    return ms;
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
void LongLoop(Subject& s, double seconds, const std::function<bool()>& more) {
    std::vector<long> perSecond(static_cast<std::size_t>(std::max(1.0, std::floor(seconds))));
    const double cpu0 = test::CpuSeconds(s.pid);
    s.loopQps = static_cast<double>(QueryFor(s, seconds, &perSecond)) / seconds;
    s.cpuLoop = test::CpuSeconds(s.pid) - cpu0;
    s.slowestSecond = *std::min_element(perSecond.begin(), perSecond.end());
    const auto giveUp = Clock::now() + 3s;
    while (more() && Clock::now() < giveUp) s.host->Query();
}

// The measurement clock ticks one period after the port opened, and every period on; G is
// sent half-way between ticks so that the tick that starts counting is never in doubt.
Clock::time_point HalfWayBetweenTicks(Simulator& sim) {
    const auto opened = sim.OpenedAt();
    double since = Seconds(Clock::now() - opened);
    double at = std::floor(since) + 0.5;
    if (at < since + 0.05) at += 1.0;
    return opened + FromSeconds(at);
}

Subject::ClockRun ClockResult(Simulator& sim, Clock::time_point go, int total) {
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

void SyscallsPerQuery(std::vector<Subject>& subjects, int queries) {
    for (auto& s : subjects) {
        const Syscalls counted = CountSyscalls(s.pid, s.host->Fd(), queries);
        s.syscallsPerQuery = counted.PerQuery();
        s.syscallsByName = counted.Breakdown();
        if (counted.unanswered > 0) {
            std::fprintf(stderr, "system calls, %s: %d queries unanswered\n", s.name.c_str(),
                         counted.unanswered);
        }
    }
}

}  // namespace zqk::bench
