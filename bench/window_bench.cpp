// Grows the operator window's log to a million lines through the simulator's bridge, fed from a
// worker thread as the poll loop feeds it, and prints how the window keeps up. Run it with
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "form1.hpp"

namespace {

long RssKiB() {
    std::ifstream file("/proc/self/status");
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

std::string Thousands(long value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Lines such as a host sends: a command word and a value.
std::string LineText(long i) {
    static constexpr std::string_view kWords[] = {"A0", "A1", "F1", "K2", "T", "j1", "M3", "n"};
    return std::string(kWords[i % 8]) + " " + std::to_string(i);
}

void Usage() {
    std::puts(
        "Usage: QT_QPA_PLATFORM=offscreen zqk-window-bench [--quick] [--lines N] [--batch N]\n"
        "Appends N lines (default 1,000,000) to the window's log through the simulator's\n"
        "bridge from a worker thread, at most two batches (default 100 lines) ahead of the\n"
        "window, and prints the time per 10,000 lines, the longest pause of the window's\n"
        "event loop and the resident memory as the log grows.\n"
        "  --quick      100,000 lines");
}

}  // namespace

int main(int argc, char** argv) {
    long lines = 1'000'000;
    long batch = 100;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--quick") {
            lines = 100'000;
        } else if (arg == "--lines" && i + 1 < argc) {
            lines = std::atol(argv[++i]);
        } else if (arg == "--batch" && i + 1 < argc) {
            batch = std::atol(argv[++i]);
        } else {
            Usage();
            return arg == "--help" || arg == "-h" ? 0 : 2;
        }
    }
    constexpr long kLast = 10'000;
    // The figures are taken every tenth of the run, at whole batches.
    const long step = std::max(kLast, lines / 10);
    if (lines < kLast || batch <= 0 || kLast % batch != 0 || step % batch != 0 ||
        lines % step != 0) {
        std::fprintf(stderr,
                     "zqk-window-bench: --lines must be a multiple of %ld, and --batch "
                     "divide %ld\n",
                     step, kLast);
        return 2;
    }

    QApplication app(argc, argv);
    zqk::TForm1 form;
    form.show();
    auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    // The same bridge class and the same queued connection that the window makes for its own.
    zqk::SimulatorBridge bridge;
    if (!memo || !QObject::connect(&bridge, SIGNAL(received(QString)), &form,
                                   SLOT(LogLine(QString)), Qt::QueuedConnection)) {
        std::fputs("zqk-window-bench: the window has no log or no LogLine slot\n", stderr);
        return 1;
    }

    // The event loop's pauses: the largest gap between ticks of a 1 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestInStep = 0;
    qint64 longest = 0;
    long longestAt = 0;
    long done = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        qint64 now = clock.nsecsElapsed();
        if (now - lastTick > longest) {
            longest = now - lastTick;
            longestAt = done;
        }
        longestInStep = std::max(longestInStep, now - lastTick);
        lastTick = now;
    });

    struct Figures {
        long lines;
        double lastMs;  // for the last kLast lines before this point
        double linesPerSecond;
        double longestPauseMs;
        long rssKiB;
    };
    std::vector<Figures> figures;
    std::vector<qint64> doneAt(static_cast<std::size_t>(lines / batch) + 1);
    std::mutex mu;
    std::condition_variable taken;

    // Runs on the window's thread once every line of a batch before it is in the log.
    QObject marks;
    auto batchDone = [&](long upTo) {
        const qint64 now = clock.nsecsElapsed();
        doneAt[static_cast<std::size_t>(upTo / batch)] = now;
        {
            std::lock_guard lock(mu);
            done = upTo;
        }
        taken.notify_one();
        if (upTo % step != 0) return;
        longestInStep = std::max(longestInStep, now - lastTick);
        if (now - lastTick > longest) {
            longest = now - lastTick;
            longestAt = upTo;
        }
        const auto at = [&](long n) { return doneAt[static_cast<std::size_t>(n / batch)]; };
        figures.push_back(
            {upTo, static_cast<double>(now - at(upTo - kLast)) / 1e6,
             static_cast<double>(step) * 1e9 / static_cast<double>(now - at(upTo - step)),
             static_cast<double>(longestInStep) / 1e6, RssKiB()});
        longestInStep = 0;
        if (upTo == lines) {
            if (memo->blockCount() < lines) std::fputs("zqk-window-bench: lines missing\n", stderr);
            app.quit();
        }
    };

    std::thread worker;
    // Starts once the window is up, so its first showing is not counted.
    QTimer::singleShot(200, [&] {
        lastTick = clock.nsecsElapsed();
        doneAt[0] = lastTick;
        ticker.start(1);
        worker = std::thread([&] {
            for (long sent = 0; sent < lines;) {
                zqk::EventBatch events;
                for (const long end = sent + batch; sent < end; ++sent) {
                    events.push_back({std::chrono::steady_clock::now(),
                                      zqk::event::Received{LineText(sent)}});
                }
                bridge.Consume(events, 0);
                QMetaObject::invokeMethod(
                    &marks, [&batchDone, upTo = sent] { batchDone(upTo); }, Qt::QueuedConnection);
                // At most two batches ahead of the window, as a line that waits for it would be.
                std::unique_lock lock(mu);
                taken.wait(lock, [&] { return done >= sent - batch; });
            }
        });
    });
    const long rssBefore = RssKiB();
    app.exec();
    worker.join();

    std::printf(
        "zqk-window-bench: %s lines, %ld a batch, at most 2 batches ahead; VmRSS before "
        "%s KiB\n\n",
        Thousands(lines).c_str(), batch, Thousands(rssBefore).c_str());
    std::printf("%14s  %16s  %14s  %18s  %12s\n", "lines in log", "last 10,000 (ms)", "lines/s",
                "longest pause (ms)", "VmRSS (KiB)");
    for (const Figures& f : figures) {
        std::printf("%14s  %16.1f  %14s  %18.1f  %12s\n", Thousands(f.lines).c_str(), f.lastMs,
                    Thousands(static_cast<long>(f.linesPerSecond)).c_str(), f.longestPauseMs,
                    Thousands(f.rssKiB).c_str());
    }
    const double longestMs = static_cast<double>(longest) / 1e6;
    std::printf("\ntime to add the last 10,000 lines: %.1f ms\n", figures.back().lastMs);
    std::printf(
        "longest pause of the event loop:   %.1f ms, with %s lines in the log (target: 50 "
        "ms at most: %s)\n",
        longestMs, Thousands(longestAt).c_str(), longestMs <= 50 ? "met" : "MISSED");
    std::printf("resident memory at the end:        %s KiB (%.0f bytes a line)\n",
                Thousands(figures.back().rssKiB).c_str(),
                static_cast<double>(figures.back().rssKiB - rssBefore) * 1024.0 /
                    static_cast<double>(lines));
    return 0;
}
