// The window with the options a host's test suite uses: TCP, transcript, control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "control.hpp"
#include "form_helpers.hpp"
#include "socket_client.hpp"

using namespace zqk::test;
using zqk::TForm1;
using zqk::test::SocketClient;

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for its namesake. Each test builds its own window from command-line words, so dir_ is all
// they share.
class Form1OptionsTest : public QObject {
    Q_OBJECT

  private slots:
    void panelTooltipNamesTheOptionsThatDiffer();
    void tcpItemServesAHostAfterOpen_data();
    void tcpItemServesAHostAfterOpen();
    void transcriptRecordsEachOpenAndClose();
    void controlSocketSteersWhatTheWindowShowsAndQuitClosesIt();
    void transcriptThatCannotBeWrittenStopsTheStart();
    void transcriptWritesThatFailAreLogged();

  private:
    // One directory serves all the tests and is removed with this object. Names used in it must
    // stay distinct, and no-such-dir must never be created there, since one test relies on its
    // absence.
    QTemporaryDir dir_;
};

void Form1OptionsTest::panelTooltipNamesTheOptionsThatDiffer() {
    TForm1 plain;
    QCOMPARE(Find<QLabel>(plain, "work")->toolTip(), QString());
    // The tooltip does not follow the typed order: --tcp-idle is typed late yet comes first. The
    // --tcp 0 pair is left out of it.
    TForm1 tuned(Options({"--seed", "7", "--speed", "2.5", "--pace", "--poll-ms", "0", "--tcp-idle",
                          "1.5", "--tcp", "0"}));
    QCOMPARE(Find<QLabel>(tuned, "work")->toolTip(),
             QStringLiteral("--tcp-idle 1.5 --seed 7 --speed 2.5 --pace --poll-ms 0"));
    QCOMPARE(tuned.windowTitle(), QStringLiteral("Form1"));
}

void Form1OptionsTest::tcpItemServesAHostAfterOpen_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("item");
    QTest::newRow("raw") << "--tcp"
                         << "tcp";
    // A host that speaks no Telnet is served as on --tcp.
    QTest::newRow("rfc2217") << "--rfc2217"
                             << "rfc2217";
}

void Form1OptionsTest::tcpItemServesAHostAfterOpen() {
    QFETCH(QString, option);
    QFETCH(QString, item);
    TForm1 form(Options({option, "0"}));
    form.show();
    auto* ports = Find<QComboBox>(form, "ComboBox1");
    // Before OPEN the item still shows the port as asked for, 0, not the one that will be picked.
    QCOMPARE(ports->currentText(), item + " 127.0.0.1:0");
    Find<QPushButton>(form, "Button1")->click();
    // Port 0 picks a free port; the log says which.
    QString listening;
    // Each try rescans the whole log and keeps the matching line in listening, because the port
    // number is needed after the wait.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (const QString& line : LogLines(form)) {
                if (line.startsWith(zqk::OperatorLog::kNoticeMark + "listening on " + item +
                                    " 127.0.0.1:"))
                    listening = line;
            }
            return !listening.isEmpty();
        },
        kTimeoutMs));
    auto host = SocketClient::Tcp(listening.section(QLatin1Char(':'), -1).toInt());
    QVERIFY(host.Connected());
    host.Send("A0 42\nn\n");
    // The comparison is exact, so A0 must draw no answer, and on the rfc2217 row no Telnet
    // negotiation may precede the reply.
    QTRY_COMPARE_WITH_TIMEOUT(host.Received(), std::string("ZQK 3907 (ver.10.14)\r\n"), kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(form, "A0")->text(), QStringLiteral("A0 = 42"),
                              kTimeoutMs);
}

void Form1OptionsTest::transcriptRecordsEachOpenAndClose() {
    const QString file = dir_.filePath("window.jsonl");
    {
        // The inner block destroys the window before the file is read, so the transcript is
        // complete by then.
        TForm1 form(Options({"--pty", "--transcript", file}));
        form.show();
        zqk::test::Host host(Find<QComboBox>(form, "ComboBox1")->currentText());
        for (int round = 0; round < 2; ++round) {
            Find<QPushButton>(form, "Button1")->click();
            host.Send("n");
            // Received() gathers over both rounds, so the count must reach 1, then 2. Waiting here
            // before Button2 puts rx and tx ahead of close in the transcript.
            QTRY_VERIFY_WITH_TIMEOUT(host.Received().count("ZQK") == round + 1, kTimeoutMs);
            Find<QPushButton>(form, "Button2")->click();
        }
    }
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QStringList events;
    for (const QByteArray& line : in.readAll().split('\n')) {
        // The pattern needs exactly one space after the colon. Pieces without a match, such as the
        // empty one after the final newline, add no event.
        static const QRegularExpression event(QStringLiteral(R"re("ev": "(\w+)")re"));
        if (auto match = event.match(QString::fromLatin1(line)); match.hasMatch()) {
            events << match.captured(1);
        }
    }
    // The host keeps the port open through both: each OPEN finds it there.
    QCOMPARE(events, QStringList({"open", "host", "rx", "tx", "close", "open", "host", "rx", "tx",
                                  "close"}));
}

void Form1OptionsTest::controlSocketSteersWhatTheWindowShowsAndQuitClosesIt() {
    const std::string socket = dir_.filePath("window.ctl").toStdString();
    // The window is on the heap because WA_DeleteOnClose deletes it when it closes, which an
    // object on the stack would not survive.
    auto* form = new TForm1(Options({"--pty", "--control", QString::fromStdString(socket)}));
    form->setAttribute(Qt::WA_DeleteOnClose);
    // Turns null when the window is deleted, so the end of the test can see that without touching
    // form.
    QPointer<TForm1> watched(form);
    form->show();
    Find<QPushButton>(*form, "Button1")->click();
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(*form, "A0")->text(), QStringLiteral("A0 = "),
                              kTimeoutMs);

    // The ctl command's own client, run as a test would run it.
    auto ctl = [&](const QStringList& words) {
        // waitForFinished does not run this thread's event loop, so the program's "ok" has to come
        // without help from the window's thread. The labels are therefore polled afterwards, which
        // lets events run. A call that times out returns what was printed so far and fails the
        // comparison.
        QProcess process;
        process.start(QStringLiteral(ZQK_PROGRAM),
                      QStringList{"ctl", QString::fromStdString(socket)} + words);
        process.waitForFinished(kTimeoutMs);
        return QString::fromLatin1(process.readAllStandardOutput());
    };
    QCOMPARE(ctl({"set", "HV1", "1500"}), QStringLiteral("ok\n"));
    QCOMPARE(ctl({"set", "Mode", "6"}), QStringLiteral("ok\n"));
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(*form, "HV1")->text(), QStringLiteral("HV1 = 1500"),
                              kTimeoutMs);
    // Each command's state comes in a batch of its own, which may be drawn apart from the last.
    QTRY_COMPARE_WITH_TIMEOUT(Find<QLabel>(*form, "MODE")->text(), QStringLiteral("CAM"),
                              kTimeoutMs);
    QCOMPARE(ctl({"quit"}), QStringLiteral("ok\n"));
    // After quit, form may dangle, so from here on only watched is used.
    QTRY_VERIFY_WITH_TIMEOUT(watched.isNull(), kTimeoutMs);
    QVERIFY(!QFile::exists(QString::fromStdString(socket)));
}

void Form1OptionsTest::transcriptThatCannotBeWrittenStopsTheStart() {
    // The parent directory does not exist, so the file cannot be created.
    const std::string file = dir_.filePath("no-such-dir/t.jsonl").toStdString();
    try {
        TForm1 form(Options({"--transcript", QString::fromStdString(file)}));
        QFAIL("the window started");
    } catch (const std::runtime_error& error) {
        // The message must hold the full path, so that the user can tell which file was refused.
        QVERIFY(std::string(error.what()).find(file) != std::string::npos);
    }
}

void Form1OptionsTest::transcriptWritesThatFailAreLogged() {
    // A write to a FIFO nobody reads fails; it must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const QByteArray fifo = QFile::encodeName(dir_.filePath("unread"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // The read end must be open before the window opens the FIFO for writing: without a reader, a
    // blocking open would hang and a non-blocking one would fail. O_NONBLOCK lets this open return
    // with no writer yet, and O_CLOEXEC keeps child processes from holding the read end.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    TForm1 form(Options({"--pty", "--transcript", QFile::decodeName(fifo)}));
    form.show();
    ::close(reader);
    // The reader is closed by now, after the constructor opened the transcript, so opening
    // succeeded but later writes fail with EPIPE, "Broken pipe".
    zqk::test::Host host(Find<QComboBox>(form, "ComboBox1")->currentText());
    Find<QPushButton>(form, "Button1")->click();
    host.Send("n");
    const QString failure = "cannot write the transcript " + QFile::decodeName(fifo) +
                            ": Broken pipe; its events are lost until it can be written again";
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).contains(zqk::OperatorLog::kNoticeMark + failure),
                             kTimeoutMs);
    // The host still gets its answer: a failing transcript must not stop the serving.
    QTRY_COMPARE_WITH_TIMEOUT(host.Received(), QByteArray("ZQK 3907 (ver.10.14)\r\n"), kTimeoutMs);
}

QTEST_MAIN(Form1OptionsTest)
#include "form1_options_test.moc"
