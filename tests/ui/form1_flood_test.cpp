// The window when the host outruns the display: what it shows after events were dropped.
#include <QtTest>

#include <chrono>
#include <string>

#include "form_helpers.hpp"

using namespace zqk::test;

namespace {

using namespace std::chrono_literals;

// Room for a few events only, so that a short flood outruns a window that is not looking.
const zqk::DisplayBacklog kShortBacklog{10, {4096, 1000ms}};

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
};

void Form1FloodTest::labelsShowTheInstrumentAgainAfterEventsWereDropped() {
    PtyWindow w(AsFastAsTheHost(), kShortBacklog);
    QVERIFY(w.Open());
    // The window's loop stands still until the instrument has taken every line.
    w.host.Send(Flood(2000));
    QCOMPARE(w.host.AwaitLine(), QByteArray("ZQK 3907 (ver.10.14)\r\n"));

    QTRY_COMPARE_WITH_TIMEOUT(w.Text("K4"), QString("CONSTANT(E) = 1999"), kTimeoutMs);
    QVERIFY(!LogLines(w.form).filter(QRegularExpression("^# \\d+ events dropped")).isEmpty());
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

QTEST_MAIN(Form1FloodTest)
#include "form1_flood_test.moc"
