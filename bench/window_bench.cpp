// The operator window under a host that sends as fast as the line goes: the window on a
// pseudo-terminal with a poll step as soon as the last ended (--poll-ms 0), a host writing lines
// back to back, and how the window answers meanwhile. Run it with QT_QPA_PLATFORM=offscreen.
#include <malloc.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "form1.hpp"
#include "host_end.hpp"
#include "operator_log.hpp"
#include "options.hpp"
#include "proc_stat.hpp"

namespace {

// Settings that the host sends and the instrument does not answer, so the host need not read.
std::string Lines(long from, long n) {
    std::string text;
    for (long i = from; i < from + n; ++i)
        text += "A" + std::to_string(i % 4) + " " + std::to_string(i) + "\n";
    return text;
}

zqk::ProgramOptions Options(const QStringList& args) {
    std::vector<std::string> words;
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<std::string_view> views(words.begin(), words.end());
    return zqk::ParseOptions(views);
}

zqk::Simulator::Options AsFastAsTheHost() {
    zqk::Simulator::Options timing;
    timing.pollInterval = std::chrono::milliseconds(0);
    return timing;
}

// The window's loop run until done says so or the seconds pass: how long it took, and the
// longest the loop was busy (the largest gap of a 1 ms timer: how long a click could wait).
struct Loop {
    double seconds = 0;
    double longestPauseMs = 0;
};

template <typename Done>
Loop RunUntil(Done done, int seconds) {
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longest = 0;
    QEventLoop loop;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - lastTick);
        lastTick = now;
        if (done() || now > qint64{seconds} * 1'000'000'000) loop.quit();
    });
    ticker.start(1);
    loop.exec();
    return {static_cast<double>(clock.nsecsElapsed()) / 1e9, static_cast<double>(longest) / 1e6};
}

// The window on a pseudo-terminal as fast as the host, with OPEN pressed and the first refresh
// shown.
struct FloodedWindow {
    explicit FloodedWindow(const QStringList& args)
        : form(Options(args), AsFastAsTheHost()),
          host(form.findChild<QComboBox*>(QStringLiteral("ComboBox1"))
                   ->currentText()
                   .toStdString()) {
        form.show();
        form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
        RunUntil([&] { return Label("A0") == QStringLiteral("A0 = "); }, 10);
    }
    QString Label(const char* name) const {
        return form.findChild<QLabel*>(QString::fromLatin1(name))->text();
    }

    zqk::TForm1 form;
    zqk::test::HostEnd host;
};

// The lines (or, before the window took them, events) the log says it dropped.
long Dropped(const QPlainTextEdit& log) {
    const QRegularExpression notice(QStringLiteral("^# (\\d+) (log lines?|events) dropped"));
    long dropped = 0;
    for (const QString& line : log.toPlainText().split(QLatin1Char('\n'))) {
        if (const auto match = notice.match(line); match.hasMatch()) {
            dropped += match.captured(1).toLong();
        }
    }
    return dropped;
}

struct Run {
    long lines;
    long dropped = 0;
    double seconds = 0;
    // The longest the window's event loop was busy: how long a click could wait.
    double longestPauseMs = 0;
    long rssBeforeKiB = 0;
    long rssAfterKiB = 0;
};

void Measure(Run& run) {
    FloodedWindow w({"--pty"});
    auto* log = w.form.findChild<zqk::OperatorLog*>(QStringLiteral("Memo1"));
    run.rssBeforeKiB = zqk::test::RssKiB(getpid());
    std::atomic<bool> sent = false;
    std::thread sender([&] {
        constexpr long kChunk = 1000;
        for (long from = 0; from < run.lines; from += kChunk) {
            w.host.Write(Lines(from, std::min(kChunk, run.lines - from)));
        }
        sent = true;
    });
    const QString last = QString::fromStdString(Lines(run.lines - 1, 1)).trimmed();
    // Until the last line is shown, or, where lines were dropped, the notice that says so.
    const Loop loop = RunUntil(
        [&] {
            const QString shown = log->LastLine();
            return shown == last || (sent && shown.contains(QStringLiteral(" dropped: ")));
        },
        600);
    sender.join();
    run.dropped = Dropped(*log);
    run.seconds = loop.seconds;
    run.longestPauseMs = loop.longestPauseMs;
    run.rssAfterKiB = zqk::test::RssKiB(getpid());
}

// A host sends settings of K4 while the window's loop stands still, as on a machine too busy to
// draw: the simulator's events for the window pile up until they are dropped. Then the loop runs
// again: how long until CONSTANT(E) shows the instrument's value, and how long a click waited.
struct Recovery {
    long lines;
    long dropped = 0;
    double seconds = 0;
    double longestPauseMs = 0;
    bool shown = false;
};

void MeasureRecovery(Recovery& run) {
    FloodedWindow w({"--pty"});
    constexpr long kChunk = 1000;
    for (long sent = 0; sent < run.lines; sent += kChunk) {
        std::string lines;
        for (long i = sent; i < std::min(sent + kChunk, run.lines); ++i) {
            lines += "K4 " + std::to_string(i) + "\n";
        }
        w.host.Write(lines);
    }
    // Once the instrument answers this, it has taken every line.
    w.host.Write("n\n");
    w.host.ReadLine(std::chrono::seconds(60));
    const QString last = QStringLiteral("CONSTANT(E) = %1").arg(run.lines - 1);
    const Loop loop = RunUntil([&] { return w.Label("K4") == last; }, 60);
    run.seconds = loop.seconds;
    run.longestPauseMs = loop.longestPauseMs;
    run.shown = w.Label("K4") == last;
    run.dropped = Dropped(*w.form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1")));
}

// The operator selects all of a long log and copies it: how long a click waited meanwhile.
double SelectAndCopyPauseMs(long lines) {
    FloodedWindow w({"--pty"});
    auto* log = w.form.findChild<zqk::OperatorLog*>(QStringLiteral("Memo1"));
    w.host.Write(Lines(0, lines));
    const QString last = QString::fromStdString(Lines(lines - 1, 1)).trimmed();
    RunUntil([&] { return log->LastLine() == last; }, 600);
    bool copied = false;
    QTimer::singleShot(20, log, [&] {
        log->selectAll();
        QTimer::singleShot(20, log, [&] {
            log->copy();
            copied = true;
        });
    });
    return RunUntil([&] { return copied; }, 60).longestPauseMs;
}

// Closing the window mid-run, with error boxes open and a host flooding it: how long close takes
// until the port and its link are given back, and the window's memory after it.
struct Closing {
    double closeMs = 0;
    double freeMs = 0;
    bool linkGone = false;
};

void MeasureClosing(Closing& run) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("zqk"));
    auto w = std::make_unique<FloodedWindow>(QStringList{"--pty", link});
    w->host.Write("T 60\nG\nT 6O\nT x\nT 6O\n");
    RunUntil([&] { return w->form.findChildren<QMessageBox*>().size() == 3; }, 10);
    std::atomic<bool> stop = false;
    std::thread flood([&] {
        try {
            for (long i = 0; !stop; i += 1000) w->host.Write(Lines(i, 1000));
        } catch (const std::exception&) {
            // The port went away, as it should.
        }
    });
    RunUntil([] { return false; }, 2);
    QElapsedTimer clock;
    clock.start();
    w->form.close();
    run.closeMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    run.linkGone = QFile::symLinkTarget(link).isEmpty();
    stop = true;
    flood.join();
    clock.restart();
    w.reset();
    run.freeMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// What the heap holds now: unlike the resident size, it falls when memory is freed, so one
// measure does not lend its freed memory to the next.
double HeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The log's memory a line, as lines reach it: `together` at a time, the window drawing between
// (one at a time as at the instrument's pace, more in each update as a host speeds up).
double LogBytesALine(long lines, long together) {
    zqk::TForm1 form;
    form.show();
    auto* log = form.findChild<zqk::OperatorLog*>(QStringLiteral("Memo1"));
    QApplication::processEvents();
    const double before = HeapBytes();
    QStringList update;
    for (long i = 0; i < lines; i += together) {
        update.clear();
        for (long j = i; j < std::min(lines, i + together); ++j)
            update.push_back(QStringLiteral("n"));
        log->AppendLines(update);
        QApplication::processEvents();
    }
    return (HeapBytes() - before) / static_cast<double>(lines);
}

// An error box's memory, from several open at once.
double ErrorBoxBytes(int boxes) {
    QTemporaryDir dir;
    FloodedWindow w({"--pty", dir.filePath(QStringLiteral("zqk"))});
    RunUntil([] { return false; }, 1);
    const double before = HeapBytes();
    std::string lines;
    for (int i = 0; i < boxes; ++i) lines += "T 6O\n";
    w.host.Write(lines);
    RunUntil([&] { return w.form.findChildren<QMessageBox*>().size() == boxes; }, 30);
    RunUntil([] { return false; }, 1);
    return (HeapBytes() - before) / boxes;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{
        "Floods the operator window with lines from a host on its pseudo-terminal and "
        "prints how it answers.",
        "zqk-window-bench"};
    bool quick = false;
    cli.add_flag("--quick", quick,
                 "100,000 and 300,000 lines only, not also 1,000,000 of each kind");
    CLI11_PARSE(cli, argc, argv);

    QApplication app(argc, argv);
    // The log's memory: the target is 150 bytes a line at any rate, and 1,000,000 lines in
    // under 200 MB, with none dropped.
    constexpr double kTargetBytes = 150;
    const long memoryLines = quick ? 200'000 : 1'000'000;
    std::printf("%10s %22s %14s %14s\n", "lines", "lines an update", "bytes a line", "MB in all");
    for (long together : {1L, 50L, 500L}) {
        const double bytes = LogBytesALine(memoryLines, together);
        std::printf("%10ld %22ld %14.0f %14.0f  %s\n", memoryLines, together, bytes,
                    bytes * static_cast<double>(memoryLines) / 1e6,
                    // 150 bytes a line is 150 MB a million.
                    bytes <= kTargetBytes ? "met (150 bytes a line)" : "MISSED (150 bytes a line)");
        std::fflush(stdout);
    }
    std::printf("an error box: %.0f KB\n\n", ErrorBoxBytes(10) / 1024);
    std::fflush(stdout);

    std::printf("%10s %10s %12s %18s %14s %10s\n", "lines", "seconds", "lines/s",
                "longest pause ms", "bytes a line", "dropped");
    for (long lines : {100'000L, 1'000'000L}) {
        if (quick && lines > 100'000) break;
        Run run{lines};
        Measure(run);
        std::printf("%10ld %10.1f %12.0f %18.1f %14.0f %10ld  %s\n", run.lines, run.seconds,
                    static_cast<double>(run.lines) / run.seconds, run.longestPauseMs,
                    static_cast<double>(run.rssAfterKiB - run.rssBeforeKiB) * 1024.0 /
                        static_cast<double>(run.lines),
                    run.dropped,
                    run.longestPauseMs < 100 ? "met (a click within 100 ms)" : "MISSED (100 ms)");
        std::fflush(stdout);
    }

    std::printf("\nsettings while the window stands still, then the labels catch up\n");
    std::printf("%10s %10s %12s %18s  %s\n", "lines", "dropped", "seconds", "longest pause ms",
                "CONSTANT(E)");
    for (long lines : {300'000L, 1'000'000L}) {
        if (quick && lines > 300'000) break;
        Recovery run{lines};
        MeasureRecovery(run);
        std::printf("%10ld %10ld %12.2f %18.1f  %s\n", run.lines, run.dropped, run.seconds,
                    run.longestPauseMs,
                    run.shown ? "the instrument's value" : "WRONG (an old value)");
        std::fflush(stdout);
    }

    const double selectMs = SelectAndCopyPauseMs(100'000);
    std::printf("\nselect all and copy on a 100,000-line log: longest pause %.1f ms  %s\n",
                selectMs, selectMs < 100 ? "met (a click within 100 ms)" : "MISSED (100 ms)");

    Closing closing;
    MeasureClosing(closing);
    std::printf(
        "\nclosing mid-run, 3 error boxes open, a host flooding: close %.1f ms (%s), the "
        "port and its link %s; freeing the window %.1f ms\n",
        closing.closeMs, closing.closeMs < 300 ? "met (0.3 s)" : "MISSED (0.3 s)",
        closing.linkGone ? "gone" : "STILL THERE", closing.freeMs);
    return 0;
}
