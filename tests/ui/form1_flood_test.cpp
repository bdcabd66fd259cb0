// The window when the host outruns the display: what it shows after events were dropped.
#include <QtTest>

#include <tuple>

#include <chrono>
#include <string>

#include "form_helpers.hpp"
#include "simulator_bridge.hpp"

using namespace zqk::test;

namespace {

using namespace std::chrono_literals;

// Room for a few events only, so that a short flood outruns a window that is not looking.
const zqk::DisplayBacklog kShortBacklog{4096, {4096, 1000ms}};

zqk::Simulator::Options AsFastAsTheHost() {
    zqk::Simulator::Options timing;
    timing.pollInterval = 0ms;
    return timing;
}

// Lines that set K4 to 0 .. n-1, then one the instrument answers. No run: its ticks would
// bring the labels up to date by themselves.
std::string Flood(int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += "K4 " + std::to_string(i) + "\n";
    return lines + "n";
}

}  // namespace

class Form1FloodTest : public QObject {
    Q_OBJECT

  private slots:
    void labelsShowTheInstrumentAgainAfterEventsWereDropped();
    void closingGivesThePortBackAtOnceThoughTheDisplayIsBehind();
    void logKeepsEveryLineWhileMemoryAllows();
    void linesThatMustGoAreCountedInOneNotice();
};

void Form1FloodTest::labelsShowTheInstrumentAgainAfterEventsWereDropped() {
    PtyWindow w(AsFastAsTheHost(), kShortBacklog);
    QVERIFY(w.Open());
    // The window's loop stands still until the instrument has taken every line.
    w.host.Send(Flood(2000));
    QCOMPARE(w.host.AwaitLine(), QByteArray("ZQK 3907 (ver.10.14)\r\n"));

    QTRY_COMPARE_WITH_TIMEOUT(w.Text("K4"), QString("CONSTANT(E) = 1999"), kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(!LogLines(w.form)
                                  .filter(QRegularExpression("^# \\d+ (log lines?|events) dropped"))
                                  .isEmpty(),
                             kTimeoutMs);
}

void Form1FloodTest::closingGivesThePortBackAtOnceThoughTheDisplayIsBehind() {
    QTemporaryDir dir;
    const QString link = dir.filePath("zqk");
    // Were the window's closing to wait for the display to catch up, it would wait all this.
    zqk::DisplayBacklog backlog = kShortBacklog;
    backlog.events.drain = std::chrono::hours(1);
    PtyWindow w(AsFastAsTheHost(), backlog, {"--pty", link});
    QVERIFY(w.Open());
    QPointer<QMessageBox> box = w.BoxFor("T 6O");
    QVERIFY(box);
    w.host.Send(Flood(2000));
    QCOMPARE(w.host.AwaitLine(), QByteArray("ZQK 3907 (ver.10.14)\r\n"));

    QVERIFY(w.form.close());
    // The port and its link are gone once close returns, not when the program's memory is.
    QVERIFY(QFile::symLinkTarget(link).isEmpty());
    QVERIFY(box.isNull() || !box->isVisible());
}

void Form1FloodTest::logKeepsEveryLineWhileMemoryAllows() {
    PtyWindow w(AsFastAsTheHost());
    QVERIFY(w.Open());
    // Far more than the window takes while its loop stands still, and than the simulator's
    // queue for it holds.
    constexpr int kLines = 400'000;
    w.host.Send(Flood(kLines));
    QCOMPARE(w.host.AwaitLine(), QByteArray("ZQK 3907 (ver.10.14)\r\n"));
    auto* log = Find<zqk::OperatorLog>(w.form, "Memo1");
    QTRY_COMPARE_WITH_TIMEOUT(log->LastLine(), QString("n"), 60'000);
    const QStringList lines = LogLines(w.form);
    QCOMPARE(lines.size(), kLines + 2);
    QCOMPARE(lines.first(), QString("# host attached"));
    for (int i : {0, 1, kLines / 2, kLines - 1}) QCOMPARE(lines[i + 1], QString("K4 %1").arg(i));
}

void Form1FloodTest::linesThatMustGoAreCountedInOneNotice() {
    // Room for some hundred lines waiting, and two bursts that each outrun a window that
    // takes nothing meanwhile.
    zqk::SimulatorBridge bridge(64 << 10);
    constexpr int kBurst = 20'000;
    auto burst = [](int from) {
        zqk::EventBatch batch;
        for (int i = from; i < from + kBurst; ++i) {
            batch.push_back({{}, zqk::event::Received{"K4 " + std::to_string(i)}});
        }
        return batch;
    };
    QStringList shown;
    auto takeAll = [&] {
        bool behind = false;
        for (;;) {
            zqk::WindowUpdate update = bridge.Take();
            behind = behind || update.behind;
            if (update.log.empty()) return behind;
            for (const auto& entry : update.log) {
                shown.push_back((entry.notice ? "# " : "") + entry.text);
            }
        }
    };
    bridge.Consume(burst(0), 0);
    QVERIFY(takeAll());
    bridge.Consume(burst(kBurst), 0);
    QVERIFY(takeAll());

    const QRegularExpression notice("^# (\\d+) log lines dropped: the window fell behind$");
    const QStringList notices = shown.filter(notice);
    QCOMPARE(notices.size(), 2);
    // Each burst's lines are shown or counted, and its notice comes after what was shown of it.
    const auto second = shown.indexOf(notices[0]) + 1;
    for (const auto& [from, to, said] :
         {std::tuple{qsizetype{0}, second - 1, notices[0]},
          std::tuple{second, shown.indexOf(notices[1]), notices[1]}}) {
        const QStringList lines = shown.mid(from, to - from);
        QVERIFY(!lines.isEmpty());
        QVERIFY(lines.filter(notice).isEmpty());
        QCOMPARE(lines.size() + notice.match(said).captured(1).toInt(), kBurst);
    }
    QCOMPARE(shown.last(), notices[1]);
}

QTEST_MAIN(Form1FloodTest)
#include "form1_flood_test.moc"
