#include <QProcess>
#include <QtTest>

#include "pty_host.hpp"

using zqk::test::Host;
using zqk::test::kTimeoutMs;

class ProgramTest : public QObject {
    Q_OBJECT

  private slots:
    void withoutDisplayServesANewPseudoTerminalHeadless();
    void answersAndEnds_data();
    void answersAndEnds();
};

void ProgramTest::withoutDisplayServesANewPseudoTerminalHeadless() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(name);
    }
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(ZQK_PROGRAM, {});
    QVERIFY(program.waitForStarted(kTimeoutMs));

    QByteArray out;
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).endsWith('\n'), kTimeoutMs);
    QVERIFY2(out.startsWith("# open /dev/pts/"), out.constData());
    QTRY_COMPARE_WITH_TIMEOUT(err += program.readAllStandardError(),
                              QByteArray("zqk3907-sim: no display: running headless on a new "
                                         "pseudo-terminal\n"),
                              kTimeoutMs);

    Host host(QString::fromLatin1(out.mid(7).trimmed()));
    QVERIFY(host.IsOpen());
    host.Send("n");
    QTRY_COMPARE_WITH_TIMEOUT(host.Received(), QByteArray("ZQK 3907 (ver.10.14)\r\n"), kTimeoutMs);

    program.terminate();
    QVERIFY(program.waitForFinished(kTimeoutMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QVERIFY((out + program.readAllStandardOutput()).endsWith("# closed\n"));
}

void ProgramTest::answersAndEnds_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 2 << QByteArray()
        << QByteArray("zqk3907-sim: unknown option '--bogus' (see --help)\n");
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

QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
