// The table of figures, with a verdict for each target.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "line_bench.hpp"

namespace zqk::bench {

// The first three figures of /proc/loadavg: how busy the machine was.
std::string LoadAverage() {
    // If the file cannot be opened, the three strings stay empty and the result is just the two
    // spaces, so the report still prints.
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Walks the digits from the left and puts a comma wherever the count still to come is a multiple
// of three. For 1234567 that is before index 1 (six left) and index 4 (three left), giving
// 1,234,567.
std::string Thousands(long value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        std::size_t left = digits.size() - i;
        // The test on the previous character keeps a comma from following the minus sign: -123 has
        // three characters left at index 1 and would otherwise become -,123.
        if (i > 0 && left % 3 == 0 && digits[i - 1] != '-') out += ',';
        out += digits[i];
    }
    return out;
}

// NAN stands for a figure that could not be had. It prints as a dash here, so callers pass missing
// measurements and undefined ratios straight through.
std::string Format(double value, int decimals) {
    if (std::isnan(value)) return "-";
    char buf[64];
    // A number too long for the buffer is cut off at 63 characters rather than written past its
    // end.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Works in two passes, since a column's width is known only once each row has been seen. A row
// with a single cell is a heading: it takes no part in the widths, so a long one does not push the
// figures apart.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> width;
    for (const auto& row : rows) {
        if (row.size() == 1) continue;
        // The widths only grow here, with new columns starting at 0, so rows of different lengths
        // can share a table.
        width.resize(std::max(width.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string out;
        for (std::size_t c = 0; c < row.size(); ++c) {
            std::string cell = row[c];
            // The label and the last two columns read left to right, figures line up right.
            bool left = c == 0 || c + 2 >= row.size() || row.size() == 1;
            // The first pass made width[c] at least as large as this cell, so the unsigned
            // subtraction cannot wrap. Headings were not measured and must take the 0 branch; a
            // table of headings alone has no widths to index.
            std::size_t pad = width.empty() || row.size() == 1 ? 0 : width[c] - cell.size();
            out += left ? cell + std::string(pad, ' ') : std::string(pad, ' ') + cell;
            if (c + 1 < row.size()) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::puts(out.c_str());
    }
}

// Comparisons with NAN are false, so a target tested with <=, >=, < or == on a missing figure
// comes out as MISSED, even though the figure itself prints as a dash.
const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Collects every row first and prints at the end, so that the pty and TCP rows share column
// widths. The subjects must be the four named in the header row, in that order, with their
// measurements already filled in.
void PrintReport(const Settings& settings, std::vector<Subject>& subjects, const Extras& extras,
                 int failures, const std::string& loadBefore) {
    using Row = std::vector<std::string>;
    std::vector<Row> rows;
    // A zero, negative or NAN divisor fails the test and gives NAN, which Format shows as a dash
    // instead of inf.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
    // The figures that have targets against the floor that does the same work, for the
    // subjects on one kind of line: the floors first, then the default simulator and
    // --poll-ms 0.
    auto against = [&](std::vector<Subject>& on, const std::string& line) {
        // The roles go by position alone, so the vector needs at least four elements. These
        // references and the pointers returned below hold only while it is neither resized nor
        // destroyed.
        Subject& floor = on[0];
        // The targets are set against this floor; the plain one serves only as the divisor of the
        // "median / floor" row.
        Subject& work = on[1];
        Subject& def = on[2];
        Subject& fast = on[3];
        // Four subjects give seven cells: label, four figures, target and verdict, which matches
        // the header. A row without a target still passes two empty strings, because PrintTable
        // aligns the last two columns differently.
        auto each = [&](const std::string& label, const std::function<std::string(Subject&)>& cell,
                        const std::string& target, const std::string& verdict) {
            Row row{label + line};
            for (auto& s : on) row.push_back(cell(s));
            row.push_back(target);
            row.push_back(verdict);
            rows.push_back(row);
        };
        // The default simulator's verdict comes first, then that of --poll-ms 0. The std::string
        // is needed because two char pointers cannot be added.
        auto both = [](bool d, bool f) { return std::string(Verdict(d)) + " / " + Verdict(f); };
        auto median = [](Subject& s) { return Percentile(s.rttUs, 0.5); };
        auto p99 = [](Subject& s) { return Percentile(s.rttUs, 0.99); };
        // With a same-work median of 100 us, a simulator meets this up to and including 120 us.
        // The verdict uses the unrounded medians, so a printed 120 can still be a miss.
        each(
            "idle round trip, median (us)", [&](Subject& s) { return Format(median(s), 0); },
            "<= 1.2 x same-work",
            both(median(def) <= 1.2 * median(work), median(fast) <= 1.2 * median(work)));
        each(
            "idle round trip, median / same-work",
            [&](Subject& s) { return Format(ratio(median(s), median(work)), 2); }, "", "");
        each(
            "idle round trip, p90 (us)",
            [](Subject& s) { return Format(Percentile(s.rttUs, 0.9), 0); }, "", "");
        each(
            "idle round trip, p99 (us)", [&](Subject& s) { return Format(p99(s), 0); },
            "<= 1.5 x same-work", both(p99(def) <= 1.5 * p99(work), p99(fast) <= 1.5 * p99(work)));
        each(
            "idle round trip, p99 / same-work",
            [&](Subject& s) { return Format(ratio(p99(s), p99(work)), 2); }, "", "");
        // Rates below 100 keep one decimal, since the default simulator's is near 28 and whole
        // numbers would hide much of a change.
        auto rate = [](double qps) { return Format(qps, qps < 100 ? 1 : 0); };
        each(
            "back-to-back, queries/s, " + std::to_string(settings.rateSlices) + " x " +
                Format(settings.rateSlice, 1) + " s in turn",
            [&](Subject& s) { return rate(s.qps); }, "", "");
        // Only --poll-ms 0 is judged: the default simulator's poll step holds it to about 28
        // queries a second, however fast the floor is.
        each(
            "back-to-back, in turn / same-work",
            [&](Subject& s) { return Format(ratio(s.qps, work.qps), 2); }, "--poll-ms 0: >= 0.8",
            Verdict(fast.qps >= 0.8 * work.qps));
        // The median: now and then the machine takes a hundred times longer to wake a process,
        // whichever it is, and a handful of such queries would make the mean.
        auto cpu = [](Subject& s) { return Percentile(s.cpuUs, 0.5); };
        // No samples gives NAN instead of a division by zero. The start value must be 0.0, as an
        // integer 0 would make accumulate truncate at each addition.
        auto cpuMean = [](Subject& s) {
            return s.cpuUs.empty() ? NAN
                                   : std::accumulate(s.cpuUs.begin(), s.cpuUs.end(), 0.0) /
                                         static_cast<double>(s.cpuUs.size());
        };
        auto cpuWithin = [&](Subject& s) { return cpu(s) <= 1.25 * cpu(work); };
        each(
            "CPU a query, idle round trip, median (us)",
            [&](Subject& s) { return Format(cpu(s), 0); }, "<= 1.25 x same-work",
            both(cpuWithin(def), cpuWithin(fast)));
        each(
            "CPU a query, median / same-work",
            [&](Subject& s) { return Format(ratio(cpu(s), cpu(work)), 2); }, "", "");
        each(
            "CPU a query, median / floor",
            [&](Subject& s) { return Format(ratio(cpu(s), cpu(floor)), 2); }, "", "");
        each(
            "CPU a query, mean (us)", [&](Subject& s) { return Format(cpuMean(s), 0); }, "", "");
        each(
            "CPU a query, mean / same-work",
            [&](Subject& s) { return Format(ratio(cpuMean(s), cpuMean(work)), 2); }, "", "");
        auto fewCalls = [](Subject& s) { return s.syscallsPerQuery <= 5.0; };
        each(
            "system calls a query, idle", [](Subject& s) { return Format(s.syscallsPerQuery, 1); },
            "<= 5", both(fewCalls(def), fewCalls(fast)));
        // The pointers lead into the caller's vector. The first call uses them for the rows that
        // follow; the TCP call drops them.
        return std::pair{&def, &fast};
    };

    rows.push_back({"", "floor", "same-work floor", "sim", "sim --poll-ms 0", "target", "verdict"});
    auto [defPtr, fastPtr] = against(subjects, "");
    Subject& def = *defPtr;
    Subject& fast = *fastPtr;
    // Does the same as the helper inside against, but for the main subjects only and with no line
    // suffix on the label.
    auto each = [&](const std::string& label, const std::function<std::string(Subject&)>& cell,
                    const std::string& target, const std::string& verdict) {
        Row row{label};
        for (auto& s : subjects) row.push_back(cell(s));
        row.push_back(target);
        row.push_back(verdict);
        rows.push_back(row);
    };

    // A poll step every 35 ms makes 28 or 29 in any whole second.
    const bool defRate = def.loopQps >= 28.0 && def.slowestSecond >= 28;
    auto rate = [](double qps) { return Format(qps, qps < 100 ? 1 : 0); };
    // The verdict covers the default simulator alone and needs both the average and the slowest
    // second to reach 28, so one stalled second fails it even when the average is good.
    each(
        "back-to-back, queries/s, " + Format(settings.loopSeconds, 0) + " s without a break",
        [&](Subject& s) { return rate(s.loopQps); }, "sim: ~28, no second fewer", Verdict(defRate));
    each(
        "back-to-back, slowest second of those",
        [](Subject& s) { return Thousands(s.slowestSecond); }, "", "");
    each(
        "back-to-back, without a break / line limit " + Format(kLineLimitPerSecond, 1) + "/s",
        [](Subject& s) { return Format(s.loopQps / kLineLimitPerSecond, 2); }, "", "");

    // One verdict stands for both simulators here, so a miss by either marks the whole row.
    const bool fewSwitches = def.switchesPerQuery <= 2.0 && fast.switchesPerQuery <= 2.0;
    each(
        "context switches a query, idle round trip",
        [](Subject& s) { return Format(s.switchesPerQuery, 2); }, "<= 2", Verdict(fewSwitches));

    // Shows the seconds used and their share of one core: 0.03 s over 10 s prints as "0.03 s
    // 0.30%".
    auto cpu = [&](double used, double seconds) {
        return Format(used, 2) + " s " + Format(100 * used / seconds, 2) + "%";
    };
    // The limit is a fraction, so 0.005 is the 0.5% of the target; over 10 silent seconds that
    // allows just under 0.05 s of CPU.
    const bool defIdle = def.cpuSilent / settings.silentSeconds < 0.005;
    const bool fastIdle = fast.cpuSilent / settings.silentSeconds < 0.005;
    each(
        "CPU, silent line " + Format(settings.silentSeconds, 0) + " s",
        [&](Subject& s) { return cpu(s.cpuSilent, settings.silentSeconds); }, "< 0.5% of a core",
        std::string(Verdict(defIdle)) + " / " + Verdict(fastIdle));
    // Once a poll step finds the host silent, the poll loop sleeps until the host speaks; the
    // measurement clock sleeps while no measurement runs. Nothing else wakes: the figure is the
    // system's own (a stray context switch now and then).
    const auto wakeupsOk = [](const Subject& s) { return s.wakeupsSilent < 0.5; };
    each(
        "wake-ups a second, silent line", [](Subject& s) { return Format(s.wakeupsSilent, 1); },
        "sim: 0", std::string(Verdict(wakeupsOk(def))) + " / " + Verdict(wakeupsOk(fast)));
    each(
        "CPU, back-to-back " + Format(settings.loopSeconds, 0) + " s",
        [&](Subject& s) { return cpu(s.cpuLoop, settings.loopSeconds); }, "", "");

    // The error is signed, so the absolute value holds a clock that runs early to the same limit
    // as one that runs late.
    auto clockOk = [](const Subject::ClockRun& r) { return std::abs(r.errorMs) < 1000; };
    // Takes a pointer to member so that the silent and back-to-back runs share these two rows. The
    // lambdas may capture it by reference because each calls them before it returns.
    auto clockRow = [&](const std::string& label, Subject::ClockRun Subject::*run) {
        // A subject with no simulator behind it has no clock to time and shows a dash.
        each(
            "clock, Total " + std::to_string(settings.total) + ", " + label + ": G to end (s)",
            [&](Subject& s) { return s.sim ? Format((s.*run).length, 3) : "-"; }, "", "");
        each(
            "clock, Total " + std::to_string(settings.total) + ", " + label + ": error (ms)",
            [&](Subject& s) { return s.sim ? Format((s.*run).errorMs, 1) : "-"; },
            "within one tick (1000 ms)",
            std::string(Verdict(clockOk(def.*run))) + " / " + Verdict(clockOk(fast.*run)));
    };
    clockRow("silent host", &Subject::clockSilent);
    clockRow("back-to-back", &Subject::clockLoop);

    // The copy is needed because extras is const and against takes a mutable vector. Any size but
    // four leaves the TCP rows out, as against indexes the first four elements.
    if (extras.tcp.size() == 4) {
        std::vector<Subject> tcp = extras.tcp;
        against(tcp, ", TCP");
    }

    // Only growth in the second half counts, so what the first half sets up is not held against
    // the program. A rise from 5,000 to 5,064 KiB is flat, 5,065 is not, and a fall passes.
    const bool flat = extras.rssEnd - extras.rssHalf <= 64;
    // The three dashes fill both floors and the default simulator, which puts the value under
    // --poll-ms 0.
    auto fastOnly = [&](const std::string& label, const std::string& value,
                        const std::string& target, const std::string& verdict) {
        rows.push_back({label, "-", "-", "-", value, target, verdict});
    };
    fastOnly("VmRSS after start (KiB)", Thousands(extras.rssStart), "", "");
    fastOnly("VmRSS after " + Thousands(settings.memoryQueries / 2) + " queries (KiB)",
             Thousands(extras.rssHalf), "", "");
    fastOnly("VmRSS after " + Thousands(settings.memoryQueries) + " queries (KiB)",
             Thousands(extras.rssEnd), "flat (2nd half +64 KiB at most)", Verdict(flat));
    fastOnly("  (queries/s during that run)", Format(extras.memoryQps, 0), "", "");

    const double tcpStart = Percentile(extras.startTcpMs, 0.5);
    const double ptyStart = Percentile(extras.startPtyMs, 0.5);
    fastOnly("start to # open, --tcp 0, median (ms)", Format(tcpStart, 1), "<= 20",
             Verdict(tcpStart <= 20));
    fastOnly("start to # open, --tcp 0, max (ms)", Format(Percentile(extras.startTcpMs, 1.0), 1),
             "", "");
    // A serial port or pseudo-terminal settles for 100 ms after its settings are made.
    fastOnly("start to # open, --pty, median (ms)", Format(ptyStart, 1), "<= 120 (100 settling)",
             Verdict(ptyStart <= 120));
    fastOnly("start to # open, --pty, max (ms)", Format(Percentile(extras.startPtyMs, 1.0), 1), "",
             "");

    // Counts the gaps between bytes, one fewer than the bytes, because timing starts when the
    // first has arrived. With the label's 21 x 11/9600 s this is 24.06 ms.
    const double expectedMs = 1e3 * kByteSeconds * static_cast<double>(kReply.size() - 1);
    const double pacedMedian = Percentile(extras.pacedMs, 0.5);
    // Unlike fastOnly, this puts the value under the default simulator, with no target or verdict.
    auto pacedRow = [&](const std::string& label, const std::string& value) {
        rows.push_back({label, "-", "-", value, "-", "", ""});
    };
    pacedRow("--pace: reply first to last byte, median (ms)", Format(pacedMedian, 2));
    const auto& paced = extras.pacedMs;
    // An empty list must not reach max_element, whose result would be the end iterator and not
    // readable.
    pacedRow("--pace: reply first to last byte, max (ms)",
             Format(paced.empty() ? NAN : *std::max_element(paced.begin(), paced.end()), 2));
    // Milliseconds become microseconds and are shared over the same gaps: 24.06 ms over 21 is
    // about 1,146 us.
    pacedRow("--pace: per byte, median (us)",
             Format(1e3 * pacedMedian / static_cast<double>(kReply.size() - 1), 1));
    // A ratio of 1.000 is exact pacing; above it the reply took longer than the line speed asks.
    rows.push_back({"--pace: median / 21 x 11/9600 s (" + Format(expectedMs, 2) + " ms)", "-", "-",
                    Format(pacedMedian / expectedMs, 3), "-", "", ""});
    // A probe that did not run gives NAN, which is not equal to 0: the row then shows a dash and
    // MISSED.
    rows.push_back({"allocations a query (sim in this process)", "-", "-",
                    Format(extras.allocationsPerQuery, 2), "-", "0",
                    Verdict(extras.allocationsPerQuery == 0)});

    std::printf("zqk-line-bench: %s, scale %g; idle gap %lld ms; %d unanswered or wrong\n",
                settings.program.c_str(), settings.scale, static_cast<long long>(kIdleGap.count()),
                failures);
    // The floor's figures suffer most when others share the machine.
    std::printf("load average before %s, after %s\n\n", loadBefore.c_str(), LoadAverage().c_str());
    PrintTable(rows);
    std::puts("\nsystem calls a query, by name:");
    auto calls = [](const std::vector<Subject>& on, const char* line) {
        for (const auto& s : on) {
            std::printf("  %s%s: %s\n", s.name.c_str(), line, s.syscallsByName.c_str());
        }
    };
    // The names go below the table because their length would stretch its columns. With no TCP
    // subjects the second call prints nothing.
    calls(subjects, "");
    calls(extras.tcp, ", TCP");
}

}  // namespace zqk::bench
