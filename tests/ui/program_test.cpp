/*
 * Runs the built program, ZQK_PROGRAM, as a child process and judges it from outside, by its
 * output, its exit status and the files it leaves. The headless tests strip the display from the
 * environment, read the "# open" line to learn which port is served, and stop the program with
 * SIGTERM. The window tests take the appearance of the control socket as the sign that the program
 * is up, then signal it and check how it ends. Output is gathered piece by piece, since each read
 * returns just what has arrived since the last.
 */
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest>

#include "proc_stat.hpp"
#include "pty_host.hpp"

using zqk::test::Host;
using zqk::test::kTimeoutMs;

// Keeps no state between tests: each starts its own QProcess, whose destructor kills a child that
// is still running, so a check that fails early leaves no program behind.
class ProgramTest : public QObject {
    Q_OBJECT

  private slots:
    void withoutDisplayServesANewPseudoTerminalHeadless();
    void withoutDisplayServesThePortNamed_data();
    void withoutDisplayServesThePortNamed();
    void answersAndEnds_data();
    void answersAndEnds();
    void stopSignalClosesTheWindowAndLeavesNothingBehind_data();
    void stopSignalClosesTheWindowAndLeavesNothingBehind();
    void windowStartsWithoutAWordAndHostFindsItsPortWhereNoRuntimeFolderIsSet();
};

namespace {

// The program started as from a shell with no display.
void StartWithoutDisplay(QProcess& program, const QStringList& args) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too, because a test runner may set it to a platform such as offscreen,
    // which needs no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    program.setProcessEnvironment(environment);
    // Returns before the program is up, so callers follow with waitForStarted.
    program.start(ZQK_PROGRAM, args);
}

}  // namespace

void ProgramTest::withoutDisplayServesANewPseudoTerminalHeadless() {
    QProcess program;
    StartWithoutDisplay(program, {});
    QVERIFY(program.waitForStarted(kTimeoutMs));

    QByteArray out;
    QByteArray err;
    // The += belongs in the condition: each try appends the new bytes, and the wait ends once a
    // whole line is there.
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).endsWith('\n'), kTimeoutMs);
    QVERIFY2(out.startsWith("# open /dev/pts/"), out.constData());
    QTRY_COMPARE_WITH_TIMEOUT(err += program.readAllStandardError(),
                              QByteArray("zqk3907-sim: no display: running headless on a new "
                                         "pseudo-terminal\n"),
                              kTimeoutMs);

    // mid(7) drops the seven characters of "# open ", and trimmed() the newline: "# open
    // /dev/pts/5\n" gives "/dev/pts/5".
    Host host(QString::fromLatin1(out.mid(7).trimmed()));
    QVERIFY(host.IsOpen());
    host.Send("n");
    QTRY_COMPARE_WITH_TIMEOUT(host.Received(), QByteArray("ZQK 3907 (ver.10.14)\r\n"), kTimeoutMs);

    program.terminate();
    QVERIFY(program.waitForFinished(kTimeoutMs));
    // terminate() sends SIGTERM, and a process killed by it would count as CrashExit. NormalExit
    // shows that the program handled the signal and ended by itself.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY((out + program.readAllStandardOutput()).endsWith("# closed\n"));
}

void ProgramTest::withoutDisplayServesThePortNamed_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("opens");
    // Empty where the port must open; otherwise the text that standard error must contain if it
    // cannot.
    QTest::addColumn<QString>("orFailsNaming");
    // Port 0 leaves the number open, so the expected text stops after the colon and is compared as
    // a prefix.
    QTest::newRow("tcp") << QStringList{"--tcp", "0"} << "tcp 127.0.0.1:" << QString();
    QTest::newRow("rfc2217") << QStringList{"--rfc2217", "0"} << "rfc2217 127.0.0.1:" << QString();
    // SLAVE stands for a device name that is not known until the test creates the pseudo-terminal.
    QTest::newRow("device") << QStringList{"--device", "SLAVE"} << "SLAVE" << QString();
    // COM3 may be missing or unusable here; what matters is that no other port stands in.
    QTest::newRow("COM3") << QStringList{"--port", "3"} << "/dev/ttyS2"
                          << "COM3 (/dev/ttyS2)";
}

void ProgramTest::withoutDisplayServesThePortNamed() {
    QFETCH(QStringList, args);
    QFETCH(QString, opens);
    QFETCH(QString, orFailsNaming);
    int master = -1;
    int slave = -1;
    char slaveName[64] = {};
    // Made for every row, though just the device row uses it. Both ends stay open until the
    // program has ended, because the slave device lasts no longer than its master.
    QCOMPARE(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    args.replaceInStrings("SLAVE", QString::fromLatin1(slaveName));
    opens.replace("SLAVE", QString::fromLatin1(slaveName));

    QProcess program;
    StartWithoutDisplay(program, args);
    QVERIFY(program.waitForStarted(kTimeoutMs));
    QByteArray out;
    // Stops on a full line or on the program's end; without the second condition, a COM3 that
    // cannot be opened would run into the timeout.
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).endsWith('\n') ||
                                 program.state() == QProcess::NotRunning,
                             kTimeoutMs);
    if (program.state() == QProcess::Running) {
        QVERIFY2(out.startsWith("# open " + opens.toLatin1()), out.constData());
        program.terminate();
        QVERIFY(program.waitForFinished(kTimeoutMs));
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardError(),
                 QByteArray("zqk3907-sim: no display: running headless\n"));
    } else {
        // Reached when the program ended by itself, which is allowed on the COM3 row alone.
        QVERIFY2(!orFailsNaming.isEmpty(), out.constData());
        QCOMPARE(program.exitCode(), 1);
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(err.startsWith("zqk3907-sim: no display: running headless\n"), err.constData());
        QVERIFY2(err.contains(orFailsNaming.toLatin1()), err.constData());
        // A port that failed to open must not have been announced.
        QVERIFY(out.isEmpty());
    }
    ::close(master);
    ::close(slave);
}

void ProgramTest::answersAndEnds_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    // A wrong command line ends with status 2, apart from the 1 for a port that cannot be opened.
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 2 << QByteArray()
        << QByteArray("zqk3907-sim: unknown option '--bogus' (see --help)\n");
    // The prefix stops before the version number, so a new version does not break the row.
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("zqk3907-sim ")
                             << QByteArray();
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: zqk3907-sim")
                          << QByteArray();
}

// These end at once, display or not; out is what standard output starts with.
void ProgramTest::answersAndEnds() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess program;
    program.start(ZQK_PROGRAM, args);
    QVERIFY(program.waitForFinished(kTimeoutMs));
    QCOMPARE(program.exitCode(), status);
    QVERIFY(program.readAllStandardOutput().startsWith(out));
    QCOMPARE(program.readAllStandardError(), err);
}

void ProgramTest::stopSignalClosesTheWindowAndLeavesNothingBehind_data() {
    QTest::addColumn<int>("signal");
    // Sent once the window serves its control socket, or as soon as the program runs.
    QTest::addColumn<bool>("atOnce");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (bool atOnce : {false, true}) {
            // sigabbrev_np leaves out the "SIG", giving row names such as "INT" and "INT at once",
            // six in all.
            QTest::addRow("%s%s", sigabbrev_np(signal), atOnce ? " at once" : "")
                << signal << atOnce;
        }
    }
}

void ProgramTest::stopSignalClosesTheWindowAndLeavesNothingBehind() {
    QFETCH(int, signal);
    QFETCH(bool, atOnce);
    QTemporaryDir dir;
    const QString link = dir.filePath("zqk");
    const QString socket = dir.filePath("ctl.sock");
    QProcess program;
    program.start(ZQK_PROGRAM, {"--pty", link, "--control", socket});
    QVERIFY(program.waitForStarted(kTimeoutMs));
    // The pid is needed for ::kill, since QProcess::terminate could send no signal but SIGTERM.
    const auto pid = static_cast<pid_t>(program.processId());
    if (atOnce) {
        // Sent any earlier, the signal could meet its default action and kill the process, which
        // would fail the NormalExit check.
        QVERIFY(zqk::test::WaitUntilBlocked(pid, {SIGINT, SIGTERM, SIGHUP}));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), kTimeoutMs);
    }
    ::kill(pid, signal);
    QVERIFY(program.waitForFinished(kTimeoutMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    // Asks about the link itself: exists() would follow it and report false for a link left
    // dangling after its pseudo-terminal has gone.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(socket));
}

void ProgramTest::windowStartsWithoutAWordAndHostFindsItsPortWhereNoRuntimeFolderIsSet() {
    QTemporaryDir dir;
    const QString socket = dir.filePath("ctl.sock");
    QProcess program;
    // Both programs get this same environment, so the host has to find the port without
    // XDG_RUNTIME_DIR. TMPDIR points into the test's own directory, and the offscreen platform
    // lets the window run without a display.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", dir.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.start(ZQK_PROGRAM, {"--pty", dir.filePath("zqk"), "--control", socket});
    QVERIFY(program.waitForStarted(kTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), kTimeoutMs);
    // A host program run through `host` from the same session finds the port's side channel:
    // the instrument's line set as the kernel's pseudo-terminal alone would refuse it.
    QProcess host;
    host.setProcessEnvironment(environment);
    // Words after "--" are the command to run. The settings are seven data bits, parity, two stop
    // bits and RTS/CTS flow control; stty complains and exits non-zero if any is not taken, hence
    // the two checks below.
    host.start(ZQK_PROGRAM, {"host", "--", "stty", "-F", dir.filePath("zqk"), "cs7", "parenb",
                             "cstopb", "crtscts"});
    QVERIFY(host.waitForFinished(kTimeoutMs));
    QCOMPARE(host.readAllStandardError(), QByteArray());
    QCOMPARE(host.exitCode(), 0);
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(kTimeoutMs));
    QCOMPARE(program.exitCode(), 0);
    // Read after the program has ended, so it covers the whole run, shutdown included.
    QCOMPARE(program.readAllStandardError(), QByteArray());
}

// The windows live in the child processes, so the test itself needs just a QCoreApplication and no
// display.
QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
