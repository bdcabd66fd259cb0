#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "form1.hpp"
#include "options.hpp"
#include "pty.hpp"
#include "pty_host.hpp"

using namespace std::chrono_literals;
using zqk::TForm1;
using zqk::test::Host;
using zqk::test::kTimeoutMs;

namespace {

template <typename Control>
Control* Find(const QWidget& form, const char* name) {
    auto* control = form.findChild<Control*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
}

QString TextOf(const QWidget& form, const char* name) {
    return Find<QLabel>(form, name)->text();
}

QColor PanelColour(const QWidget& form) {
    return Find<QLabel>(form, "work")->palette().color(QPalette::Window);
}

QStringList LogLines(const QWidget& form) {
    return Find<QPlainTextEdit>(form, "Memo1")->toPlainText().split(QLatin1Char('\n'));
}

QMessageBox* ErrorBox() {
    return qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
}

// Closes the box as the operator would, and waits until it is gone.
bool CloseBox(QMessageBox* box) {
    QPointer<QMessageBox> watched(box);
    box->button(QMessageBox::Ok)->click();
    return QTest::qWaitFor([&] { return watched.isNull(); }, kTimeoutMs);
}

zqk::ProgramOptions Options(const QStringList& args) {
    std::vector<std::string> words;
    for (const QString& arg : args) words.push_back(arg.toStdString());
    std::vector<std::string_view> views(words.begin(), words.end());
    return zqk::ParseOptions(views);
}

const QColor clRed(255, 0, 0);
const QColor clGreen(0, 128, 0);
const QByteArray kTestFrame("\x01\x25\x20\x5A\x31\x05\x30\x30\x3D\x35\x03");

// The window on a pseudo-terminal of its own, selected at start, and a host on its slave.
struct PtyWindow {
    explicit PtyWindow(const zqk::Simulator::Options& timing = {})
        : form(Options({"--pty"}), timing),
          host(Find<QComboBox>(form, "ComboBox1")->currentText()) {
        form.show();
    }

    // Presses OPEN and waits for the first refresh.
    bool Open() {
        Find<QPushButton>(form, "Button1")->click();
        return QTest::qWaitFor([&] { return TextOf(form, "A0") == "A0 = "; }, kTimeoutMs);
    }
    QString Text(const char* name) const { return TextOf(form, name); }

    TForm1 form;
    Host host;
};

}  // namespace

class Form1Test : public QObject {
    Q_OBJECT

  private slots:
    void controlsSitWhereDesigned_data();
    void controlsSitWhereDesigned();
    void startsClosedWithPortOneAndNoValues();
    void commandLineChoosesThePort_data();
    void commandLineChoosesThePort();
    void openShowsTheFirstRefresh();
    void hostCommandsReachTheLabelsTheLogAndTheHost();
    void runStartsGreenAtZero();
    void runCountsThenEndsRed();
    void closeStopsReadingAndTheClockThenOpenGoesOnOnTheSamePort();
    void badTimeOpensErrorBoxesWhilePollingGoesOn();
    void openOnAMissingDeviceSaysSoAndStaysClosed();
    void pseudoTerminalThatCannotBeMadeIsShown();
    void testFrameGoesOutOnlyOnAnOpenLink();
    void lostLineIsLoggedOnceAndCloseStillWorks();
    void applicationTitle_data();
    void applicationTitle();

  private:
    QTemporaryDir dir_;
};

void Form1Test::controlsSitWhereDesigned_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    // Labels size themselves, so only their place is fixed.
    QTest::addColumn<bool>("sized");
    struct Row {
        const char* name;
        const char* parent;
        QRect geometry;
        bool sized;
    };
    const Row rows[] = {
        {"Label1", "Form1", {27, 11, 0, 0}, false},
        {"ComboBox1", "Form1", {96, 8, 49, 21}, true},
        {"Button1", "Form1", {152, 8, 75, 21}, true},
        {"Button2", "Form1", {233, 8, 75, 21}, true},
        {"Memo1", "Form1", {317, 8, 185, 353}, true},
        {"GroupBox1", "Form1", {8, 64, 97, 105}, true},
        {"A0", "GroupBox1", {19, 16, 0, 0}, false},
        {"A1", "GroupBox1", {19, 34, 0, 0}, false},
        {"A2", "GroupBox1", {19, 53, 0, 0}, false},
        {"A3", "GroupBox1", {19, 72, 0, 0}, false},
        {"GroupBox2", "Form1", {111, 64, 97, 105}, true},
        {"FR1", "GroupBox2", {19, 16, 0, 0}, false},
        {"FR2", "GroupBox2", {19, 34, 0, 0}, false},
        {"work", "Form1", {8, 35, 303, 17}, true},
        {"GroupBox3", "Form1", {214, 64, 97, 105}, true},
        {"HV1", "GroupBox3", {19, 16, 0, 0}, false},
        {"HV2", "GroupBox3", {19, 34, 0, 0}, false},
        {"GroupBox4", "Form1", {8, 175, 145, 122}, true},
        {"K0", "GroupBox4", {19, 16, 0, 0}, false},
        {"K1", "GroupBox4", {19, 34, 0, 0}, false},
        {"K2", "GroupBox4", {19, 53, 0, 0}, false},
        {"K3", "GroupBox4", {19, 72, 0, 0}, false},
        {"K4", "GroupBox4", {19, 91, 0, 0}, false},
        {"GroupBox5", "Form1", {159, 175, 152, 122}, true},
        {"MODE", "GroupBox5", {19, 32, 0, 0}, false},
        {"Label2", "GroupBox5", {32, 56, 0, 0}, false},
        {"Label3", "GroupBox5", {32, 72, 0, 0}, false},
        {"Button3", "Form1", {112, 336, 75, 25}, true},
    };
    for (const Row& row : rows) {
        QTest::newRow(row.name) << QString::fromLatin1(row.parent) << row.geometry << row.sized;
    }
}

void Form1Test::controlsSitWhereDesigned() {
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, sized);
    TForm1 form;
    auto* control = Find<QWidget>(form, QTest::currentDataTag());
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->pos(), geometry.topLeft());
    if (sized) {
        QCOMPARE(control->size(), geometry.size());
    } else {
        QCOMPARE(control->size(), control->sizeHint());
    }
}

void Form1Test::startsClosedWithPortOneAndNoValues() {
    TForm1 form;
    QCOMPARE(form.windowTitle(), QString("Form1"));
    QCOMPARE(form.size(), QSize(694, 452));
    QCOMPARE(form.pos(), QPoint(82, 86));

    auto* ports = Find<QComboBox>(form, "ComboBox1");
    QVERIFY(ports->count() >= 9);
    for (int i = 0; i < 9; ++i) QCOMPARE(ports->itemText(i), QString::number(i + 1));
    QCOMPARE(ports->currentText(), QString("1"));
    QVERIFY(!ports->isEditable());

    QVERIFY(Find<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(!Find<QPushButton>(form, "Button2")->isEnabled());
    QVERIFY(Find<QPushButton>(form, "Button3")->isEnabled());
    QCOMPARE(PanelColour(form), clRed);
    QCOMPARE(TextOf(form, "work"), QString());
    for (const char* name : {"A0", "A1", "A2", "A3", "FR1", "FR2", "HV1", "HV2", "K0", "K1", "K2",
                             "K3", "K4", "MODE"}) {
        QCOMPARE(TextOf(form, name), QString("---------"));
    }
    QCOMPARE(TextOf(form, "Label2"), QString("Label2"));
    QCOMPARE(TextOf(form, "Label3"), QString("Label3"));
    QCOMPARE(Find<QPlainTextEdit>(form, "Memo1")->toPlainText(), QString());
}

void Form1Test::commandLineChoosesThePort_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("chosen");
    const QString link = dir_.filePath("zqk");
    QTest::newRow("--port") << QStringList{"--port", "3"} << "^3$";
    QTest::newRow("--device") << QStringList{"--device", "/dev/zqk-test-port"}
                              << "^/dev/zqk-test-port$";
    QTest::newRow("--pty") << QStringList{"--pty"} << "^/dev/pts/\\d+$";
    QTest::newRow("--pty LINK") << QStringList{"--pty", link}
                                << "^" + QRegularExpression::escape(link) + "$";
}

void Form1Test::commandLineChoosesThePort() {
    QFETCH(QStringList, args);
    QFETCH(QString, chosen);
    TForm1 form(Options(args));
    auto* ports = Find<QComboBox>(form, "ComboBox1");
    QVERIFY2(QRegularExpression(chosen).match(ports->currentText()).hasMatch(),
             qPrintable(ports->currentText()));
    // The numbered ports stay first, whatever is added after them.
    QCOMPARE(ports->itemText(0), QString("1"));
    QCOMPARE(ports->itemText(8), QString("9"));
    QCOMPARE(ErrorBox(), nullptr);
}

void Form1Test::openShowsTheFirstRefresh() {
    PtyWindow w;
    QVERIFY(w.host.IsOpen());
    QVERIFY(w.Open());
    QVERIFY(!Find<QPushButton>(w.form, "Button1")->isEnabled());
    QVERIFY(Find<QPushButton>(w.form, "Button2")->isEnabled());

    const std::pair<const char*, const char*> shown[] = {
        {"A0", "A0 = "},
        {"A1", "A1 = "},
        {"A2", "A2 = "},
        {"A3", "A3 = "},
        {"FR1", "F1 = "},
        {"FR2", "F2 = "},
        {"HV1", "HV1 = "},
        {"HV2", "HV2 = "},
        {"K0", "FACTOR(A) = "},
        {"K1", "FACTOR(B) = "},
        {"K2", "FACTOR(C) = "},
        {"K3", "CONSTANT(D) = "},
        {"K4", "CONSTANT(E) = "},
        {"work", "0 s /0 s"},
        // No mode set yet: its text stays.
        {"MODE", "---------"},
    };
    for (const auto& [name, text] : shown) QCOMPARE(w.Text(name), QString(text));
    QCOMPARE(PanelColour(w.form), clRed);
}

void Form1Test::hostCommandsReachTheLabelsTheLogAndTheHost() {
    PtyWindow w;
    QVERIFY(w.Open());
    for (const char* line : {"A0 12.5", "j1 1500", "M5", "vutra", "vutra 1", "n", "K4 1.5E+3"}) {
        w.host.Send(line);
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("K4"), QString("CONSTANT(E) = 1.5E+3"), kTimeoutMs);
    QCOMPARE(w.Text("A0"), QString("A0 = 12.5"));
    QCOMPARE(w.Text("HV1"), QString("HV1 = 1500"));
    QCOMPARE(w.Text("MODE"), QString("CAM"));
    // Longer texts still fit their labels.
    auto* k4 = Find<QLabel>(w.form, "K4");
    QCOMPARE(k4->size(), k4->sizeHint());

    // The bare access word is answered but kept out of the log.
    QCOMPARE(LogLines(w.form),
             (QStringList{"A0 12.5", "j1 1500", "M5", "vutra 1", "n", "K4 1.5E+3"}));
    QTRY_COMPARE_WITH_TIMEOUT(w.host.Received(),
                              QByteArray("DEBUGMODE\r\nDEBUGMODE\r\nZQK 3907 (ver.10.14)\r\n"),
                              kTimeoutMs);
}

void Form1Test::runStartsGreenAtZero() {
    // A clock that never ticks within the test, so the start is seen as it is.
    PtyWindow w({.clockPeriod = std::chrono::hours(1)});
    QVERIFY(w.Open());
    w.host.Send("T 60");
    w.host.Send("G");
    QTRY_COMPARE_WITH_TIMEOUT(PanelColour(w.form), clGreen, kTimeoutMs);
    QCOMPARE(w.Text("work"), QString("0 s /60 s"));
    QCOMPARE(Find<QLabel>(w.form, "work")->alignment(), Qt::AlignCenter);
}

void Form1Test::runCountsThenEndsRed() {
    // A fast clock: a run of five seconds ends within the test.
    PtyWindow w({.clockPeriod = std::chrono::milliseconds(20)});
    QVERIFY(w.Open());
    w.host.Send("T 5");
    w.host.Send("G");
    QTRY_COMPARE_WITH_TIMEOUT(PanelColour(w.form), clGreen, kTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("work"), QString("5 s /5 s"), kTimeoutMs);
    QCOMPARE(PanelColour(w.form), clRed);
    const QRegularExpression reading("^0\\.\\d{3,8}E\\+\\d$");
    QVERIFY2(reading.match(w.Text("Label2")).hasMatch(), qPrintable(w.Text("Label2")));
    QVERIFY2(reading.match(w.Text("Label3")).hasMatch(), qPrintable(w.Text("Label3")));
}

void Form1Test::closeStopsReadingAndTheClockThenOpenGoesOnOnTheSamePort() {
    PtyWindow w({.clockPeriod = std::chrono::milliseconds(20)});
    QVERIFY(w.Open());
    w.host.Send("A0 5");
    w.host.Send("T 1000000");
    w.host.Send("G");
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("A0"), QString("A0 = 5"), kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.Text("Label2") != "Label2", kTimeoutMs);

    Find<QPushButton>(w.form, "Button2")->click();
    QVERIFY(Find<QPushButton>(w.form, "Button1")->isEnabled());
    QVERIFY(!Find<QPushButton>(w.form, "Button2")->isEnabled());
    // What the simulator said before CLOSE returned may still be on its way.
    QTest::qWait(300);
    const QString panel = w.Text("work");
    const QString reading = w.Text("Label2");
    const QStringList log = LogLines(w.form);

    w.host.Send("A0 7");
    // Long enough for many ticks of the fast clock and several poll steps.
    QTest::qWait(1000);
    QCOMPARE(w.Text("A0"), QString("A0 = 5"));
    QCOMPARE(LogLines(w.form), log);
    QCOMPARE(w.Text("work"), panel);
    QCOMPARE(w.Text("Label2"), reading);
    QCOMPARE(PanelColour(w.form), clGreen);

    // The pseudo-terminal outlives the link: OPEN again serves the same host.
    Find<QPushButton>(w.form, "Button1")->click();
    w.host.Send("A0 8");
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("A0"), QString("A0 = 8"), kTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.Text("Label2") != reading, kTimeoutMs);
}

void Form1Test::badTimeOpensErrorBoxesWhilePollingGoesOn() {
    PtyWindow w;
    QVERIFY(w.Open());
    w.host.Send("T 6O");
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox() != nullptr, kTimeoutMs);
    QPointer<QMessageBox> first = ErrorBox();
    QCOMPARE(first->text(), QString("'6O' is not a valid integer value."));
    QCOMPARE(first->windowTitle(), QString("form1_test"));
    QCOMPARE(first->icon(), QMessageBox::Critical);
    QCOMPARE(first->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));

    w.host.Send("A0 9");
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("A0"), QString("A0 = 9"), kTimeoutMs);
    w.host.Send("T x");
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox() != first, kTimeoutMs);
    QPointer<QMessageBox> second = ErrorBox();
    QCOMPARE(second->text(), QString("'x' is not a valid integer value."));
    QVERIFY(!first.isNull());

    QVERIFY(CloseBox(second));
    QCOMPARE(ErrorBox(), first.data());
    QVERIFY(CloseBox(first));
    QCOMPARE(ErrorBox(), nullptr);
    QCOMPARE(LogLines(w.form), (QStringList{"T 6O", "A0 9", "T x"}));
}

void Form1Test::openOnAMissingDeviceSaysSoAndStaysClosed() {
    QTemporaryDir dir;
    const QString missing = dir.filePath("no-such-port");
    TForm1 form(Options({"--device", missing}));
    form.show();
    Find<QPushButton>(form, "Button1")->click();
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox() != nullptr, kTimeoutMs);
    QCOMPARE(ErrorBox()->text(), "cannot open " + missing + ": no such device.");
    QVERIFY(Find<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(!Find<QPushButton>(form, "Button2")->isEnabled());
    QCOMPARE(TextOf(form, "work"), QString());
    QVERIFY(CloseBox(ErrorBox()));
}

void Form1Test::pseudoTerminalThatCannotBeMadeIsShown() {
    QTemporaryDir dir;
    const QString taken = dir.filePath("taken");
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    TForm1 form(Options({"--pty", taken}));
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox() != nullptr, kTimeoutMs);
    QCOMPARE(ErrorBox()->text(), taken + ": exists and is not a symlink; not replacing it.");
    QCOMPARE(Find<QComboBox>(form, "ComboBox1")->currentText(), QString("1"));
    QVERIFY(CloseBox(ErrorBox()));
}

void Form1Test::testFrameGoesOutOnlyOnAnOpenLink() {
    PtyWindow w;
    auto* button3 = Find<QPushButton>(w.form, "Button3");
    // With no link nothing is sent, and nothing is kept back for the next OPEN.
    button3->click();
    QVERIFY(w.Open());
    button3->click();
    QTRY_COMPARE_WITH_TIMEOUT(w.host.Received(), kTestFrame, kTimeoutMs);
    w.host.Send("L");
    QTRY_COMPARE_WITH_TIMEOUT(w.host.Received(), kTestFrame + "0\r\n", kTimeoutMs);
}

void Form1Test::lostLineIsLoggedOnceAndCloseStillWorks() {
    // A device the window opens by path; dropping the pseudo-terminal takes the line away.
    auto pty = std::make_unique<zqk::PseudoTerminal>();
    const QString device = QString::fromStdString(pty->SlaveName());
    TForm1 form(Options({"--device", device}));
    form.show();
    Find<QPushButton>(form, "Button1")->click();
    QTRY_COMPARE_WITH_TIMEOUT(TextOf(form, "A0"), QString("A0 = "), kTimeoutMs);

    pty.reset();
    auto lostLines = [&] { return LogLines(form).filter("the line went away").size(); };
    QTRY_COMPARE_WITH_TIMEOUT(lostLines(), 1, kTimeoutMs);
    QVERIFY(LogLines(form).first().startsWith(device + ": "));
    // The poll loop keeps trying; it must not say so again.
    QTest::qWait(1000);
    QCOMPARE(lostLines(), 1);
    QCOMPARE(ErrorBox(), nullptr);

    Find<QPushButton>(form, "Button2")->click();
    QVERIFY(Find<QPushButton>(form, "Button1")->isEnabled());
}

void Form1Test::applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("folder cut off") << "/usr/local/bin/zqk3907-sim"
                                    << "zqk3907-sim";
    QTest::newRow("cut at the first full stop") << "/opt/ZQK/SIM3907.EXE"
                                                << "Sim3907";
    QTest::newRow("several full stops") << "a.b.c"
                                        << "a";
    QTest::newRow("full stop in the folder only") << "/x.d/MyTool"
                                                  << "Mytool";
    QTest::newRow("first letter kept as it is") << "project1"
                                                << "project1";
    QTest::newRow("no name") << "/usr/bin/"
                             << "";
}

void Form1Test::applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(zqk::ApplicationTitle(path), title);
}

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
