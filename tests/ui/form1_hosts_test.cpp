// The window's pseudo-terminal as a host program run through `zqk3907-sim host` finds it: a
// serial port before OPEN, between OPEN and CLOSE and after, its lines off while nothing serves.
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "form_helpers.hpp"

using namespace zqk::test;
using zqk::TForm1;

class Form1HostsTest : public QObject {
    Q_OBJECT

  private slots:
    void hostStartedBeforeOpenHasASerialPortAndIsAnsweredOnceServed();
};

namespace {

// A test suite's pyserial host, set up as for the instrument. While nothing serves, it reads
// CTS, DSR and CD after changing its time-out and reopening the port; each time it is told (a
// line on its standard input), it waits until CTS is on and asks the instrument who it is.
const char* kHost = R"py(
import sys, time, serial
s = serial.Serial(sys.argv[1], 9600, bytesize=7, parity='E', stopbits=2, rtscts=True,
                  timeout=0.5)
def unserved():
    while s.cts:
        time.sleep(0.02)
    s.timeout = 2
    s.close()
    s.open()
    print('lines', int(s.cts), int(s.dsr), int(s.cd), flush=True)
def served():
    sys.stdin.readline()
    while not s.cts:
        time.sleep(0.02)
    s.write(b'n\n')
    print(s.readline().decode().rstrip('\r\n'), flush=True)
for i in range(2):
    unserved()
    served()
    sys.stdin.readline()
)py";

// The host's next line of output, the event loop running meanwhile; its errors when none came.
QString NextLine(QProcess& host) {
    if (!QTest::qWaitFor([&] { return host.canReadLine(); }, kTimeoutMs)) {
        return "no line: " + QString::fromUtf8(host.readAllStandardError());
    }
    return QString::fromUtf8(host.readLine()).trimmed();
}

}  // namespace

void Form1HostsTest::hostStartedBeforeOpenHasASerialPortAndIsAnsweredOnceServed() {
    QTemporaryDir dir;
    const QString link = dir.filePath("zqk");
    TForm1 form(Options({"--pty", link}));
    form.show();
    QProcess host;
    host.start(ZQK_PROGRAM, {"host", "--", "/usr/bin/python3", "-c", kHost, link});
    QVERIFY(host.waitForStarted(kTimeoutMs));
    for (const char* round : {"before the first OPEN", "after CLOSE"}) {
        qInfo("%s", round);
        QCOMPARE(NextLine(host), QString("lines 0 0 0"));
        Find<QPushButton>(form, "Button1")->click();
        host.write("\n");
        QCOMPARE(NextLine(host), QString("ZQK 3907 (ver.10.14)"));
        Find<QPushButton>(form, "Button2")->click();
        host.write("\n");
    }
    host.closeWriteChannel();
    QVERIFY(host.waitForFinished(kTimeoutMs));
    QCOMPARE(host.exitCode(), 0);
}

QTEST_MAIN(Form1HostsTest)
#include "form1_hosts_test.moc"
