// The window serving a host: opening and closing the port, the labels, the log and the error box.
#include <QtTest>

#include "form_helpers.hpp"

using namespace zqk::test;
using zqk::TForm1;

class Form1Test : public QObject {
    Q_OBJECT

  private slots:
    void openShowsTheFirstRefresh();
    void hostCommandsReachTheLabelsTheLogAndTheHost();
    void runStartsGreenAtZero();
    void runCountsThenEndsRed();
    void closeStopsReadingAndTheClockThenOpenGoesOnOnTheSamePort();
    void badTimeOpensErrorBoxesWhilePollingGoesOn();
    void errorBoxShowsTheArgumentAsItCame_data();
    void errorBoxShowsTheArgumentAsItCame();
    void openOnAMissingDeviceSaysSoAndStaysClosed();
    void pseudoTerminalThatCannotBeMadeIsShown();
    void testFrameGoesOutOnlyOnAnOpenLink();
    void lostLineIsLoggedOnceAndCloseStillWorks();

  private:
    QTemporaryDir dir_;
};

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

    // The bare access word is answered but kept out of the log. The host had the port open
    // before OPEN: it is there from the start.
    QCOMPARE(LogLines(w.form), (QStringList{"# host attached", "A0 12.5", "j1 1500", "M5",
                                            "vutra 1", "n", "K4 1.5E+3"}));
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
    const QString options = Find<QLabel>(w.form, "work")->toolTip();
    QPointer<QMessageBox> first = w.BoxFor("T 6O");
    QVERIFY(first);
    QCOMPARE(first->text(), QString("'6O' is not a valid integer value."));
    QCOMPARE(first->windowTitle(), QString("form1_test"));
    QCOMPARE(first->icon(), QMessageBox::Critical);
    QCOMPARE(first->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    // To be answered, not put away, and its text can be copied.
    QVERIFY(
        !(first->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QVERIFY(first->textInteractionFlags() & Qt::TextSelectableByMouse);

    w.host.Send("A0 9");
    QTRY_COMPARE_WITH_TIMEOUT(w.Text("A0"), QString("A0 = 9"), kTimeoutMs);
    w.host.Send("T x");
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox(w.form) != first, kTimeoutMs);
    QPointer<QMessageBox> second = ErrorBox(w.form);
    QCOMPARE(second->text(), QString("'x' is not a valid integer value."));
    QVERIFY(!first.isNull());

    QVERIFY(CloseBox(second));
    QCOMPARE(ErrorBox(w.form), first.data());
    QVERIFY(CloseBox(first));
    QCOMPARE(ErrorBox(w.form), nullptr);
    QCOMPARE(LogLines(w.form), (QStringList{"# host attached", "T 6O", "A0 9", "T x"}));

    // Through a run of failing steps the panel stands still, and its tooltip says why.
    auto* panel = Find<QLabel>(w.form, "work");
    QVERIFY(panel->toolTip().contains("1 poll step ended in an error"));
    w.host.Send("A0 2");
    QTRY_COMPARE_WITH_TIMEOUT(panel->toolTip(), options, kTimeoutMs);
    w.host.Send("T 6O\nT 6O\nT 6O");
    QTRY_VERIFY_WITH_TIMEOUT(panel->toolTip().contains("3 poll steps ended in an error"),
                             kTimeoutMs);
    w.host.Send("A0 1");
    QTRY_COMPARE_WITH_TIMEOUT(panel->toolTip(), options, kTimeoutMs);
}

void Form1Test::errorBoxShowsTheArgumentAsItCame_data() {
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("shown");
    QTest::newRow("backslash") << QByteArray("a\\b") << "'a\\b' is not a valid integer value.";
    QTest::newRow("tab") << QByteArray("6\t") << "'6\u2409' is not a valid integer value.";
    QTest::newRow("CR") << QByteArray("6\r") << "'6\u240D' is not a valid integer value.";
    // The line's seven bits: the eighth is parity.
    QTest::newRow("eight-bit") << QByteArray("\xe9\x85")
                               << "'i\u2405' is not a valid integer value.";
    const QByteArray digits(3000, '1');
    QTest::newRow("long") << digits
                          << "'" + QString(54, '1') + " \u2026 " + QString(9, '1') +
                                 "' is not a valid integer value.\n(cut in the middle: 3,032 "
                                 "characters in all)";
}

void Form1Test::errorBoxShowsTheArgumentAsItCame() {
    QFETCH(QByteArray, argument);
    QFETCH(QString, shown);
    PtyWindow w;
    QVERIFY(w.Open());
    QMessageBox* box = w.BoxFor("T " + argument.toStdString());
    QVERIFY(box);
    // A control byte shows as its picture where the font has one, as its value if not.
    const QFontMetrics font(box->font());
    for (char32_t picture : {U'\u2405', U'\u2409', U'\u240D'}) {
        if (!font.inFontUcs4(picture)) {
            shown.replace(
                QString::fromUcs4(&picture, 1),
                QString("\u27E8%1\u27E9").arg(int(picture - 0x2400), 2, 16, QChar('0')).toUpper());
        }
    }
    QCOMPARE(box->text(), shown);
}

void Form1Test::openOnAMissingDeviceSaysSoAndStaysClosed() {
    QTemporaryDir dir;
    const QString missing = dir.filePath("no-such-port");
    TForm1 form(Options({"--device", missing}));
    form.show();
    Find<QPushButton>(form, "Button1")->click();
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox(form) != nullptr, kTimeoutMs);
    QCOMPARE(ErrorBox(form)->text(), "cannot open " + missing + ": no such device.");
    QVERIFY(Find<QPushButton>(form, "Button1")->isEnabled());
    QVERIFY(!Find<QPushButton>(form, "Button2")->isEnabled());
    QCOMPARE(TextOf(form, "work"), QString());
    QVERIFY(CloseBox(ErrorBox(form)));
}

void Form1Test::pseudoTerminalThatCannotBeMadeIsShown() {
    QTemporaryDir dir;
    const QString taken = dir.filePath("taken");
    QFile file(taken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    TForm1 form(Options({"--pty", taken}));
    form.show();
    QTRY_VERIFY_WITH_TIMEOUT(ErrorBox(form) != nullptr, kTimeoutMs);
    QCOMPARE(ErrorBox(form)->text(), taken + ": exists and is not a symlink; not replacing it.");
    QCOMPARE(Find<QComboBox>(form, "ComboBox1")->currentText(), QString("1"));
    QVERIFY(CloseBox(ErrorBox(form)));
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
    QVERIFY(LogLines(form).first().startsWith(zqk::OperatorLog::kNoticeMark + device + ": "));
    // The poll loop keeps trying; it must not say so again.
    QTest::qWait(1000);
    QCOMPARE(lostLines(), 1);
    QCOMPARE(ErrorBox(form), nullptr);

    Find<QPushButton>(form, "Button2")->click();
    QVERIFY(Find<QPushButton>(form, "Button1")->isEnabled());
}

QTEST_MAIN(Form1Test)
#include "form1_test.moc"
