// The operator window under a host that sends as fast as the line goes: the window on a
// pseudo-terminal with a poll step as soon as the last ended (--poll-ms 0), a host writing lines
// back to back, and how the window answers meanwhile. Run it with QT_QPA_PLATFORM=offscreen.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "form1.hpp"
#include "host_end.hpp"
#include "options.hpp"
#include "proc_stat.hpp"

namespace {

// Settings that the host sends and the instrument does not answer, so the host need not read.
std::string Lines(long from, long n) {
    std::string text;
    for (long i = from; i < from + n; ++i) text += "A" + std::to_string(i % 4) + " " + std::to_string(i) + "\n";
    return text;
}

struct Run {
    long lines;
    double seconds = 0;
    // The longest the window's event loop was busy: how long a click could wait.
    double longestPauseMs = 0;
    long rssBeforeKiB = 0;
    long rssAfterKiB = 0;
};

void Measure(QApplication& app, Run& run) {
    zqk::ProgramOptions options;
    options.port = zqk::PtyPort{};
    zqk::Simulator::Options timing;
    timing.pollInterval = std::chrono::milliseconds(0);
    zqk::TForm1 form(options, timing);
    form.show();
    auto* log = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    zqk::test::HostEnd host(form.findChild<QComboBox*>(QStringLiteral("ComboBox1"))->currentText().toStdString());
    form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
        if (log->blockCount() >= run.lines) app.quit();
    });
    run.rssBeforeKiB = zqk::test::RssKiB(getpid());
    std::thread sender([&] {
        constexpr long kChunk = 1000;
        for (long sent = 0; sent < run.lines; sent += kChunk) {
            host.Write(Lines(sent, std::min(kChunk, run.lines - sent)));
        }
    });
    ticker.start(1);
    app.exec();
    sender.join();
    run.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    run.longestPauseMs = static_cast<double>(longest) / 1e6;
    run.rssAfterKiB = zqk::test::RssKiB(getpid());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Floods the operator window with lines from a host on its pseudo-terminal and "
                 "prints how it answers.",
                 "zqk-window-bench"};
    bool quick = false;
    cli.add_flag("--quick", quick, "100,000 lines only, not also 1,000,000");
    CLI11_PARSE(cli, argc, argv);

    QApplication app(argc, argv);
    std::printf("%10s %10s %12s %18s %14s\n", "lines", "seconds", "lines/s", "longest pause ms",
                "bytes a line");
    for (long lines : {100'000L, 1'000'000L}) {
        if (quick && lines > 100'000) break;
        Run run{lines};
        Measure(app, run);
        std::printf("%10ld %10.1f %12.0f %18.1f %14.0f  %s\n", run.lines, run.seconds,
                    static_cast<double>(run.lines) / run.seconds, run.longestPauseMs,
                    static_cast<double>(run.rssAfterKiB - run.rssBeforeKiB) * 1024.0 /
                        static_cast<double>(run.lines),
                    run.longestPauseMs < 100 ? "met (a click within 100 ms)" : "MISSED (100 ms)");
        std::fflush(stdout);
    }
    return 0;
}
