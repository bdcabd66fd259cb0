// Soak: drives the headless simulator over a pseudo-terminal with a mix of valid and invalid
// traffic for a while, checks that every query got its reply, and prints the simulator's
// resident memory at the start and at the end.
//
//   zqk-soak [--seconds N] [SIMULATOR OPTIONS...]     (default 60 s; options go to the simulator)
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc_stat.hpp"
#include "sim_process.hpp"

namespace {

using namespace std::chrono_literals;
using zqk::test::HostEnd;
using zqk::test::SimProcess;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = "ZQK 3907 (ver.10.14)";

// What a reply must look like; each query has exactly one reply line.
enum class Reply { Identity, Number, Digit, Reading };

struct Query {
    std::string line;
    Reply reply;
};

const std::vector<Query> kQueries = {
    {"n", Reply::Identity}, {"L", Reply::Number},   {"R1", Reply::Digit},
    {"R2", Reply::Digit},   {"P1", Reply::Reading}, {"P2", Reply::Reading},
};

// Lines that change the instrument or are no command at all; none has a reply.
const std::vector<std::string> kSettings = {
    "A0 12.5", "A1 5\r", "F1 0",  "j1 1500", "K3 x", "M3", "M5",
    "T 3",     "T 6O",   "T $FF", "G",       "S",    "N",
};

bool AllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool Matches(Reply kind, const std::string& line) {
    if (!line.ends_with("\r\n")) return false;
    std::string_view text(line.data(), line.size() - 2);
    switch (kind) {
        case Reply::Identity:
            return text == kIdentity;
        case Reply::Number:
            return AllDigits(text.starts_with('-') ? text.substr(1) : text);
        case Reply::Digit:
            return text.size() == 1 && AllDigits(text);
        case Reply::Reading:
            return text.empty() || (text.starts_with("0.") && text.find("E+") != text.npos);
    }
    return false;
}

// A line of garbage that is no command: it starts with '#', holds any byte but LF and NUL
// (a NUL counts as a pause, and four of them would end the line early), and is sometimes far
// longer than the simulator's line buffer.
std::string Garbage(std::mt19937& random) {
    std::size_t length = random() % 20 == 0 ? 70'000 + random() % 10'000 : 1 + random() % 300;
    std::string line = "#";
    for (std::size_t i = 0; i < length; ++i) {
        char c;
        do c = static_cast<char>(random());
        while (c == '\n' || c == '\0');
        line += c;
    }
    return line + "\n";
}

// The queries sent and not yet answered, in order; the writer keeps at most kWindow of them.
class Pending {
  public:
    static constexpr std::size_t kWindow = 64;

    void Add(Reply reply) {
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return queue_.size() < kWindow || stop_; });
        queue_.push_back(reply);
    }
    Reply Take() {
        std::lock_guard lock(mu_);
        Reply reply = queue_.front();
        queue_.pop_front();
        room_.notify_all();
        return reply;
    }
    std::size_t Size() {
        std::lock_guard lock(mu_);
        return queue_.size();
    }
    void Stop() {
        std::lock_guard lock(mu_);
        stop_ = true;
        room_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable room_;
    std::deque<Reply> queue_;
    bool stop_ = false;
};

// The soak itself; it throws when the simulator or its line cannot be had.
int Soak(int seconds, const std::vector<std::string>& simArgs) {
    char folder[] = "/tmp/zqk-soak-XXXXXX";
    if (!mkdtemp(folder)) return std::perror("mkdtemp"), 1;
    const std::string link = std::string(folder) + "/port";
    std::vector<std::string> args = {"--headless", "--pty", link, "--poll-ms", "0"};
    args.insert(args.end(), simArgs.begin(), simArgs.end());
    SimProcess sim(args);
    if (!sim.WaitFor("# open ")) return std::fprintf(stderr, "the simulator did not start\n"), 1;
    HostEnd host(link);
    const long startKiB = zqk::test::RssKiB(sim.Pid());
    // Its events are read and thrown away, so that none piles up in it or here.
    std::atomic<bool> stopping = false;
    std::thread events([&] {
        while (sim.NextLine(1s) || !stopping) sim.Lines.clear();
    });
    std::printf("soak: %d s of mixed traffic; simulator VmRSS at the start: %ld KiB\n", seconds,
                startKiB);
    std::fflush(stdout);

    Pending pending;
    std::atomic<long> sent = 0, garbageBytes = 0, settings = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::thread writer([&] {
        std::mt19937 random(1);
        try {
            while (Clock::now() < end) {
                std::string bytes;
                switch (random() % 4) {
                    case 0:
                        bytes = Garbage(random);
                        garbageBytes += static_cast<long>(bytes.size());
                        break;
                    case 1:
                        bytes = kSettings[random() % kSettings.size()] + "\n";
                        ++settings;
                        break;
                    default: {
                        const Query& q = kQueries[random() % kQueries.size()];
                        pending.Add(q.reply);
                        bytes = q.line + "\n";
                        ++sent;
                    }
                }
                host.Write(bytes);
            }
        } catch (const std::exception& e) {
            // The queries left unanswered show it in the figures.
            std::fprintf(stderr, "soak: %s\n", e.what());
        }
    });

    long answered = 0, wrong = 0;
    for (;;) {
        const bool writing = Clock::now() < end;
        if (!writing && pending.Size() == 0) break;
        std::string line = host.ReadLine(10s);
        if (line.empty()) {
            if (writing) continue;
            break;  // no reply for 10 s after the last query: counted as missing below
        }
        Reply want = pending.Take();
        ++answered;
        if (!Matches(want, line) && ++wrong <= 5) {
            std::fprintf(stderr, "soak: reply %ld does not match: '%s'\n", answered, line.c_str());
        }
    }
    pending.Stop();
    writer.join();

    long endKiB = 0;
    try {
        endKiB = zqk::test::RssKiB(sim.Pid());
    } catch (const std::runtime_error&) {
        // A simulator that has died has none; its exit status below says why.
    }
    sim.Signal(SIGTERM);
    stopping = true;
    events.join();
    const int status = sim.Wait(30s);
    std::filesystem::remove_all(folder);
    const long missing = sent - answered;
    std::printf(
        "soak: %ld queries, %ld answered, %ld wrong, %ld missing; %ld setting lines; %ld bytes of "
        "garbage\n",
        sent.load(), answered, wrong, missing, settings.load(), garbageBytes.load());
    std::printf("soak: simulator VmRSS at the start: %ld KiB, at the end: %ld KiB\n", startKiB,
                endKiB);
    std::printf("soak: simulator exit status %d\n", status);
    return wrong == 0 && missing == 0 && status == 0 ? 0 : 1;
}

}  // namespace

constexpr const char* kAbout =
    "Drives the headless simulator on a pseudo-terminal with mixed traffic and checks every "
    "reply. Options it does not know go to the simulator.";

int main(int argc, char** argv) {
    CLI::App app{kAbout, "zqk-soak"};
    int seconds = 60;
    app.add_option("--seconds", seconds, "how long to send traffic")->capture_default_str();
    app.allow_extras();
    try {
        app.parse(argc, argv);
        // Checked here: CLI11's own range check names the largest double in its message.
        if (seconds < 0) throw CLI::ValidationError("--seconds", "must be 0 or more");
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        return Soak(seconds, app.remaining());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zqk-soak: %s\n", e.what());
        return 1;
    }
}
