// The window as it is drawn and as the command line sets it up, before any host speaks.
#include <QtTest>

#include "form1_layout.hpp"
#include "form_helpers.hpp"

using namespace zqk::test;
using zqk::TForm1;

// Checks the window before any host has sent a line: where its controls lie, what a fresh form
// shows, which port the command line leaves chosen, and two plain functions, one making a title
// from a program path and one placing a window on a list of screens. Qt Test calls the slot with
// the _data suffix first to fill a table, then runs the slot of the same name once for each row.
// The columns are fetched by name and type, so the two slots of a pair must agree on both. Tests
// that need a form build a fresh one for each run.
class Form1LayoutTest : public QObject {
    Q_OBJECT

  private slots:
    void controlsSitWhereDesigned_data();
    void controlsSitWhereDesigned();
    void startsClosedWithPortOneAndNoValues();
    void commandLineChoosesThePort_data();
    void commandLineChoosesThePort();
    void applicationTitle_data();
    void applicationTitle();
    void windowGoesWhereItFits_data();
    void windowGoesWhereItFits();

  private:
    // A member and not a local of the _data slot, which returns before its rows run: a local
    // folder would be deleted by then, and the link's path would lead into a folder that is gone.
    QTemporaryDir dir_;
};

void Form1LayoutTest::controlsSitWhereDesigned_data() {
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    // Labels size themselves, so only their place is fixed.
    QTest::addColumn<bool>("sized");
    // A row with sized false leaves width and height at 0; the test then reads only the top left
    // corner of its geometry.
    struct Row {
        const char* name;
        const char* parent;
        QRect geometry;
        bool sized;
    };
    // Places are relative to the parent: K0 at 19,16 inside GroupBox4, itself at 8,175, lies at
    // 27,191 in the form. Moving a group box therefore changes one row, not those of its labels.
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

void Form1LayoutTest::controlsSitWhereDesigned() {
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, sized);
    TForm1 form;
    // The row's name is also the control's object name, so renaming a row makes the lookup ask for
    // another control.
    auto* control = Find<QWidget>(form, QTest::currentDataTag());
    QCOMPARE(control->parentWidget()->objectName(), parent);
    QCOMPARE(control->pos(), geometry.topLeft());
    if (sized) {
        QCOMPARE(control->size(), geometry.size());
    } else {
        // The right size of a label depends on the font in use, so it is compared with the label's
        // own hint and not with a number of pixels.
        QCOMPARE(control->size(), control->sizeHint());
    }
}

void Form1LayoutTest::startsClosedWithPortOneAndNoValues() {
    TForm1 form;
    QCOMPARE(form.windowTitle(), QString("Form1"));
    QCOMPARE(form.size(), QSize(694, 452));
    // The form is never shown in this test, so this is the place it gave itself, before a window
    // manager could move it.
    QCOMPARE(form.pos(), QPoint(82, 86));

    auto* ports = Find<QComboBox>(form, "ComboBox1");
    // At least nine, not exactly nine: devices and ports from the command line are listed after
    // the numbered ones.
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

void Form1LayoutTest::commandLineChoosesThePort_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("chosen");
    const QString link = dir_.filePath("zqk");
    // The second column is a regular expression, because the system picks the number of a new
    // pseudo-terminal and only its form, /dev/pts/ and digits, is known beforehand. The link's
    // path is escaped so that a full stop in it matches only a full stop.
    QTest::newRow("--port") << QStringList{"--port", "3"} << "^3$";
    QTest::newRow("--device") << QStringList{"--device", "/dev/zqk-test-port"}
                              << "^/dev/zqk-test-port$";
    QTest::newRow("--pty") << QStringList{"--pty"} << "^/dev/pts/\\d+$";
    QTest::newRow("--pty LINK") << QStringList{"--pty", link}
                                << "^" + QRegularExpression::escape(link) + "$";
}

void Form1LayoutTest::commandLineChoosesThePort() {
    QFETCH(QStringList, args);
    QFETCH(QString, chosen);
    TForm1 form(Options(args));
    auto* ports = Find<QComboBox>(form, "ComboBox1");
    QVERIFY2(QRegularExpression(chosen).match(ports->currentText()).hasMatch(),
             qPrintable(ports->currentText()));
    // The numbered ports stay first, whatever is added after them.
    QCOMPARE(ports->itemText(0), QString("1"));
    QCOMPARE(ports->itemText(8), QString("9"));
    // Naming a port only selects it. Nothing here creates /dev/zqk-test-port or presses OPEN, and
    // no error may come up merely because the path was given.
    QCOMPARE(ErrorBox(form), nullptr);
}

void Form1LayoutTest::applicationTitle_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("folder cut off") << "/usr/local/bin/zqk3907-sim"
                                    << "zqk3907-sim";
    // This row passes through each step: without the folder it is SIM3907.EXE, up to the first
    // full stop SIM3907, and with all but the first letter in lower case Sim3907.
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

void Form1LayoutTest::applicationTitle() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(zqk::ApplicationTitle(path), title);
}

void Form1LayoutTest::windowGoesWhereItFits_data() {
    QTest::addColumn<QList<QRect>>("screens");
    QTest::addColumn<QPoint>("at");
    QTest::newRow("as designed") << QList<QRect>{{0, 0, 1280, 900}} << QPoint(82, 86);
    // The screen's usable area starts at y 100 and the frame takes 32 above the window, so 86
    // becomes 100 + 32 = 132; x has room and stays 82.
    QTest::newRow("a panel at the top") << QList<QRect>{{0, 100, 1280, 800}} << QPoint(82, 132);
    // 1280 x 900 at QT_SCALE_FACTOR=2: too small, so the close button stays on it.
    QTest::newRow("too small") << QList<QRect>{{0, 0, 640, 450}} << QPoint(640 - 8 - 694, 32);
    // The first screen is narrower than the window's 694, so the second is used. It starts at x
    // 640, and 8 for the left border gives 648; y 86 already leaves the 32 needed above.
    QTest::newRow("on the screen it fits")
        << QList<QRect>{{0, 0, 640, 450}, {640, 0, 1920, 1080}} << QPoint(648, 86);
}

void Form1LayoutTest::windowGoesWhereItFits() {
    QFETCH(QList<QRect>, screens);
    QFETCH(QPoint, at);
    // The first argument is the wanted place and size without the frame, the second the room the
    // frame takes on each side. Both stay fixed, so the rows differ only in their screens.
    QCOMPARE(zqk::PlaceWindow({82, 86, 694, 452}, {8, 32, 8, 8}, screens), at);
}

QTEST_MAIN(Form1LayoutTest)
#include "form1_layout_test.moc"
