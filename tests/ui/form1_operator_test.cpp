// The window as an operator uses it: the keyboard, the log, notices, error boxes, the port list.
#include <pty.h>
#include <unistd.h>

#include <QClipboard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>
#include <QtTest>

#include "form_helpers.hpp"
#include "port_list.hpp"
#include "simulator_bridge.hpp"

using namespace zqk::test;
using zqk::OperatorLog;
using zqk::TForm1;

namespace {

// Drives a form with simulated keys, clicks and host lines, then reads back its focus, log,
// message boxes and port list; the last test works on the bridge alone. What the host sends
// reaches the window only while the event loop runs, so those checks wait with a deadline. Lines
// given through AppendLines and AppendNotice are in the log when the call returns and are checked
// at once. Tests share no form, so their order does not matter. Keys for the control in use are
// sent to the application's focus widget, which is null while no widget has the focus, so such
// tests activate the window first.
QWidget* Focused() {
    return QApplication::focusWidget();
}

// The window shown and active, so that keys reach it.
void Activate(QWidget& form) {
    form.show();
    form.activateWindow();
    // Activation is only asked for above, and the window system grants it in its own time. Without
    // the wait the application might have no focus widget yet when the first key is sent.
    QVERIFY(QTest::qWaitForWindowActive(&form));
}

// Keeps the bodies in the order given, which the bridge test relies on: it decides the order of
// the log and which of two refreshes is the later one.
zqk::EventBatch Batch(std::initializer_list<zqk::EventBody> bodies) {
    zqk::EventBatch batch;
    for (const auto& body : bodies) batch.push_back({{}, body});
    return batch;
}

}  // namespace

class Form1OperatorTest : public QObject {
    Q_OBJECT

  private slots:
    void tabRunsThroughTheControlsBothWaysAndTheLogStillTakesText();
    void focusFollowsOpenAndCloseAndEnterPressesTheFocusedButton();
    void logKeepsEachLineWholeWithItsControlBytesShown();
    void noticesAreMarkedAndGreyed();
    void logFollowsItsEndUnlessScrolledUp();
    void undoAndRedoReachOnlyWhatTheOperatorTyped();
    void typedTextLooksTypedAfterANotice();
    void selectionKeepsToWhatWasChosenAndCopiesAsText();
    void closingWorksWhileErrorBoxesAreOpenAndTheyStepAside();
    void errorBoxesStayOnTheScreenAndTheNewestHasTheFocus();
    void portListNamesEachPort();
    void closedPortListTellsPortsApart_data();
    void closedPortListTellsPortsApart();
    void closedPortListShortensInTheMiddle();
    void devicesComeAndGoWithTheirPlugs();
    void bridgeMergesRefreshesAndHandsLinesOverInPieces();
};

void Form1OperatorTest::tabRunsThroughTheControlsBothWaysAndTheLogStillTakesText() {
    TForm1 form;
    Activate(form);
    Find<QWidget>(form, "ComboBox1")->setFocus();
    // CLOSE is disabled at start, so Tab passes it by.
    const char* forward[] = {"Button1", "Memo1", "Button3", "ComboBox1"};
    for (const char* name : forward) {
        QTest::keyClick(Focused(), Qt::Key_Tab);
        QCOMPARE(Focused()->objectName(), QString(name));
    }
    // The first loop ended on ComboBox1, where it began, so this one walks the same ring backwards
    // from there.
    for (const char* name : {"Button3", "Memo1", "Button1", "ComboBox1"}) {
        QTest::keyClick(Focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(Focused()->objectName(), QString(name));
    }
    auto* log = Find<OperatorLog>(form, "Memo1");
    log->setFocus();
    QTest::keyClicks(log, "typed");
    // Exactly the typed word: the Tab presses that passed through the log on the way round left no
    // tab character in it.
    QCOMPARE(log->toPlainText(), QString("typed"));
}

void Form1OperatorTest::focusFollowsOpenAndCloseAndEnterPressesTheFocusedButton() {
    PtyWindow w;
    Activate(w.form);
    auto* open = Find<QPushButton>(w.form, "Button1");
    auto* close = Find<QPushButton>(w.form, "Button2");
    open->setFocus();
    // Return here and the keypad's Enter below, so that both keys are covered, one on each button.
    // The results are checked without waiting, so opening and closing must be finished when the
    // key press returns.
    QTest::keyClick(open, Qt::Key_Return);
    QVERIFY(close->isEnabled());
    QCOMPARE(Focused(), close);
    QTest::keyClick(close, Qt::Key_Enter);
    QVERIFY(open->isEnabled());
    QCOMPARE(Focused(), open);
}

void Form1OperatorTest::logKeepsEachLineWholeWithItsControlBytesShown() {
    PtyWindow w;
    QVERIFY(w.Open());
    w.host.Send("a\rb");
    w.host.Send("n\r");
    QMessageBox* box = w.BoxFor("T 60\r");
    QVERIFY(box);
    // The box shows the CR as it came, the log in its written form (the box's own test has
    // the details).
    QVERIFY2(!box->text().contains('\\'), qPrintable(box->text()));
    // A CR does not end a line: a, CR, b is a single entry, and a CR at the end stays part of its
    // line.
    QCOMPARE(LogLines(w.form), (QStringList{"# host attached", "a\\rb", "n\\r", "T 60\\r"}));
}

void Form1OperatorTest::noticesAreMarkedAndGreyed() {
    TForm1 form;
    form.show();
    auto* log = Find<OperatorLog>(form, "Memo1");
    Find<QPushButton>(form, "Button3")->click();
    QCOMPARE(LogLines(form),
             QStringList{OperatorLog::kNoticeMark + "no test frame sent: the port is not open"});
    // Nothing else has been logged, so the notice is the first paragraph and its first fragment
    // carries the notice's own format.
    const QTextCharFormat shown = log->document()->firstBlock().begin().fragment().charFormat();
    QVERIFY(shown.fontItalic());
    const QColor grey = shown.foreground().color();
    QVERIFY(grey != log->palette().color(QPalette::Text));
    // Readable on the log's background, whatever the palette.
    QVERIFY2(zqk::ContrastRatio(grey, log->palette().color(QPalette::Base)) >= 4.5,
             qPrintable(grey.name()));
    // The measure itself, at its known points.
    QCOMPARE(qRound(zqk::ContrastRatio(Qt::black, Qt::white)), 21);
    // Multiplied by ten before rounding, to compare one decimal: 18 means about 1.8, well under
    // the 4.5 asked of the notice, and 45 means about 4.5.
    QCOMPARE(qRound(zqk::ContrastRatio(QColor("#c0c0c0"), Qt::white) * 10), 18);
    QCOMPARE(qRound(zqk::ContrastRatio(QColor("#767676"), Qt::white) * 10), 45);
}

void Form1OperatorTest::logFollowsItsEndUnlessScrolledUp() {
    PtyWindow w;
    QVERIFY(w.Open());
    QScrollBar* bar = Find<OperatorLog>(w.form, "Memo1")->verticalScrollBar();
    auto send = [&](int from, int n) {
        for (int i = from; i < from + n; ++i) w.host.Send("line " + std::to_string(i));
        const QString last = QString("line %1").arg(from + n - 1);
        return QTest::qWaitFor([&] { return LogLines(w.form).last() == last; }, kTimeoutMs);
    };
    QVERIFY(send(0, 60));
    // Makes sure the text overflows the view. With no range to scroll, value and maximum would
    // both be 0 and the next check would prove nothing.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    bar->setValue(0);  // the operator scrolls up to read
    QVERIFY(send(60, 20));
    QCOMPARE(bar->value(), 0);
    // Back at the end, where the last line shows, though not always at the bar's maximum.
    QTest::keyClick(Find<OperatorLog>(w.form, "Memo1"), Qt::Key_End, Qt::ControlModifier);
    QVERIFY(send(80, 20));
    QCOMPARE(bar->value(), bar->maximum());
}

void Form1OperatorTest::undoAndRedoReachOnlyWhatTheOperatorTyped() {
    TForm1 form;
    form.show();
    auto* log = Find<OperatorLog>(form, "Memo1");
    // From here typed text and given lines alternate on purpose: " ok" goes in before the notice
    // and "seen " after it, above lines that are already there. Undo must pick out the two typed
    // pieces although the log grew between and after them.
    log->AppendLines({"K0 4", "K1 5"});
    log->setFocus();
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(log, " ok");
    log->AppendNotice("host detached");
    QTest::keyClick(log, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClicks(log, "seen ");
    log->AppendLines({"K2 6"});
    const QStringList typed{"seen K0 4", "K1 5 ok", "# host detached", "K2 6"};
    QCOMPARE(LogLines(form), typed);

    // More presses than the operator made edits: the lines the log was given stay.
    for (int i = 0; i < 4; ++i) QTest::keyClick(log, Qt::Key_Z, Qt::ControlModifier);
    const QStringList received{"K0 4", "K1 5", "# host detached", "K2 6"};
    QCOMPARE(LogLines(form), received);
    // An ordinary edit to a text document discards what could be redone. A line arriving from the
    // host must not, or the operator would lose undone typing whenever the host speaks.
    log->AppendLines({"K3 7"});
    // Redo after a further line brings the typing back where it was, in order.
    QTest::keyClick(log, Qt::Key_Y, Qt::ControlModifier);
    // One press brings back all of " ok", the piece typed first, and leaves "seen " for the next.
    // It returns to the end of K1 5, not to the end of the log, which is now K3 7.
    QCOMPARE(LogLines(form), (QStringList{"K0 4", "K1 5 ok", "# host detached", "K2 6", "K3 7"}));
    QTest::keyClick(log, Qt::Key_Y, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(LogLines(form), typed + QStringList{"K3 7"});
    QVERIFY(!log->CanRedo());
    // A new edit after an undo starts afresh: nothing left to redo.
    QTest::keyClick(log, Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClicks(log, "x");
    QTest::keyClick(log, Qt::Key_Y, Qt::ControlModifier);
    // One undo took away the whole of "seen " and left the cursor at the start, so the x stands
    // right before K0 4. Had the redo still had something to bring back, "seen " would be here as
    // well.
    QCOMPARE(LogLines(form).first(), QString("xK0 4"));
    // Lines kept several to a paragraph still read and copy as lines of their own.
    QStringList many;
    // Three times the number of lines kept in a paragraph, so that the batch cannot fit in one and
    // the borders between paragraphs are read and copied too.
    for (int i = 0; i < 3 * OperatorLog::kLinesAParagraph; ++i) many.push_back(QString::number(i));
    log->AppendLines(many);
    // Five lines stand before the batch: K0, K1, the notice, K2 and K3.
    QCOMPARE(LogLines(form).mid(5), many);
    QCOMPARE(log->LastLine(), many.last());
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), log->toPlainText());
}

void Form1OperatorTest::typedTextLooksTypedAfterANotice() {
    TForm1 form;
    form.show();
    auto* log = Find<OperatorLog>(form, "Memo1");
    log->AppendLines({"A0 1"});
    Find<QPushButton>(form, "Button3")->click();
    log->setFocus();
    QTest::keyClick(log, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(log, "x");
    // A new paragraph normally goes on with the character format of the one it was split from, so
    // y could turn out grey and italic even if x did not.
    QTest::keyClick(log, Qt::Key_Return);
    QTest::keyClicks(log, "y");
    // Into the middle of a notice too, and over a selection of one.
    QTextCursor mark = log->textCursor();
    mark.setPosition(static_cast<int>(QString("A0 1\n").size()));
    // "A0 1" and its line break make 5 characters, so the selection runs from 5 to 6 and covers
    // just the # of the notice. The z replaces it and must not take over its look.
    mark.setPosition(mark.position() + 1, QTextCursor::KeepAnchor);
    log->setTextCursor(mark);
    QTest::keyClicks(log, "z");
    const QString text = log->toPlainText();
    QCOMPARE(text, "A0 1\nz no test frame sent: the port is not openx\ny");
    const QColor colour = log->palette().color(QPalette::Text);
    // Each letter occurs first where it was typed, so indexOf finds the right one; a word in the
    // notice containing x, y or z would break this.
    for (int at : {int(text.indexOf('x')), int(text.indexOf('y')), int(text.indexOf('z'))}) {
        QTextCursor cursor(log->document());
        // A cursor reports the format of the character before it, hence the position one past the
        // letter.
        cursor.setPosition(at + 1);
        const QTextCharFormat format = cursor.charFormat();
        QVERIFY2(!format.fontItalic(), qPrintable(text.mid(at, 1)));
        // Either no colour set at all, which falls back to the palette, or the palette's text
        // colour set outright counts as the normal look.
        QVERIFY2(
            format.foreground().style() == Qt::NoBrush || format.foreground().color() == colour,
            qPrintable(text.mid(at, 1)));
    }
}

void Form1OperatorTest::selectionKeepsToWhatWasChosenAndCopiesAsText() {
    PtyWindow w;
    QVERIFY(w.Open());
    auto* log = Find<OperatorLog>(w.form, "Memo1");
    auto sent = [&](const char* line) {
        w.host.Send(line);
        return QTest::qWaitFor([&] { return LogLines(w.form).last() == line; }, kTimeoutMs);
    };
    QVERIFY(sent("a"));
    QVERIFY(sent("b c"));
    QTest::keyClick(log, Qt::Key_A, Qt::ControlModifier);
    // The selection ends at the very end of the text, where the new line goes in. A cursor
    // standing at the point of insertion normally moves along with the text, which would stretch
    // the selection over d.
    QVERIFY(sent("d"));  // after the selection: not taken into it
    QTest::keyClick(log, Qt::Key_C, Qt::ControlModifier);
    // Plain line feeds between the lines: a text cursor's own selectedText has Unicode paragraph
    // separators there, which other programs may not show as line breaks.
    QCOMPARE(QApplication::clipboard()->text(), QString("# host attached\na\nb c"));
    QVERIFY(sent("e"));
    QCOMPARE(log->textCursor().selectionStart(), 0);
    // The end is 15 + 1 + 1 + 1 + 3 = 21, after b c, and two more lines have not moved it.
    QCOMPARE(log->textCursor().selectionEnd(), QString("# host attached\na\nb c").size());
}

void Form1OperatorTest::closingWorksWhileErrorBoxesAreOpenAndTheyStepAside() {
    PtyWindow w;
    QVERIFY(w.Open());
    // QPointer turns null when its box is deleted, so a box that vanished while the second came up
    // fails the check below instead of being read after its end.
    QPointer<QMessageBox> first = w.BoxFor("T 6O");
    QPointer<QMessageBox> second = w.BoxFor("T x");
    QVERIFY(first && second);
    QVERIFY(second->pos() != first->pos());

    // The window takes no input while a box is open...
    auto* log = Find<OperatorLog>(w.form, "Memo1");
    const QString before = log->toPlainText();
    QTest::keyClicks(log, "x");
    QCOMPARE(log->toPlainText(), before);
    // ...but closing it works at once.
    QVERIFY(w.form.close());
    QVERIFY(!w.form.isVisible());
}

void Form1OperatorTest::errorBoxesStayOnTheScreenAndTheNewestHasTheFocus() {
    PtyWindow w;
    Activate(w.form);
    QVERIFY(w.Open());
    constexpr int kBoxes = 30;
    std::string lines;
    // Line feeds go only between the lines, and all thirty are sent in one call, so the boxes come
    // up in quick succession.
    for (int i = 0; i < kBoxes; ++i) lines += i == 0 ? "T 6O" : "\nT 6O";
    w.host.Send(lines);
    const auto boxes = [&] { return w.form.findChildren<QMessageBox*>(); };
    QTRY_COMPARE_WITH_TIMEOUT(boxes().size(), kBoxes, kTimeoutMs);
    const QRect screen = w.form.screen()->availableGeometry();
    // The frame is checked, not just the contents, so a title bar cannot stick out beyond the
    // screen either.
    for (QMessageBox* box : boxes()) {
        QVERIFY2(screen.contains(box->frameGeometry()),
                 qPrintable(QString("box at %1,%2 off the screen %3x%4")
                                .arg(box->x())
                                .arg(box->y())
                                .arg(screen.width())
                                .arg(screen.height())));
    }
    // Children are listed in the order they were added, so the last is the newest box. The window
    // system hands over activation later, hence the wait.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(boxes().last()));
}

void Form1OperatorTest::portListNamesEachPort() {
    QTemporaryDir dir;
    // No such file is ever made in the folder, so the port must be listed by its name alone.
    const QString device = dir.filePath("ttyUSB7");
    TForm1 form(Options({"--device", device}));
    auto* ports = Find<zqk::PortList>(form, "ComboBox1");
    // COM numbers start at 1 but ttyS numbers at 0, and item numbers at 0 too: item 8 is COM9,
    // which is /dev/ttyS8.
    QCOMPARE(ports->itemData(0, Qt::ToolTipRole).toString(), QString("COM1 = /dev/ttyS0"));
    QCOMPARE(ports->itemData(8, Qt::ToolTipRole).toString(), QString("COM9 = /dev/ttyS8"));
    QCOMPARE(ports->currentText(), device);
    QCOMPARE(ports->toolTip(), device);
    // The temporary folder makes the path far longer than the list is wide, and that must not push
    // the form's smallest size beyond the designed one.
    QVERIFY(form.minimumSize() == QSize(694, 452));
}

void Form1OperatorTest::closedPortListTellsPortsApart_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("isVirtual");
    // DIR, SLAVE and ptsN are placeholders, filled in by the test itself, because the folder and
    // the terminal numbers are known only once it runs.
    QTest::newRow("COM3") << QStringList{"--port", "3"} << "3" << false;
    QTest::newRow("device") << QStringList{"--device", "DIR/ttyUSB7"} << "ttyUSB7" << false;
    // A pseudo-terminal given as a device, /dev/pts/N, is no COM port N.
    QTest::newRow("pts device") << QStringList{"--device", "SLAVE"} << "ptsN" << false;
    QTest::newRow("virtual port") << QStringList{"--pty"} << "ptsN" << true;
    QTest::newRow("its link") << QStringList{"--pty", "DIR/zqk"} << "zqk" << true;
}

void Form1OperatorTest::closedPortListTellsPortsApart() {
    QFETCH(QStringList, args);
    QFETCH(QString, shown);
    QFETCH(bool, isVirtual);
    QTemporaryDir dir;
    int master = -1;
    int slave = -1;
    char slaveName[64] = {};
    // Makes a real pseudo-terminal, so that the row with SLAVE names a device that exists. Both
    // ends stay open until the checks are done.
    QCOMPARE(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
    args.replaceInStrings("DIR", dir.path());
    args.replaceInStrings("SLAVE", QString::fromLatin1(slaveName));

    TForm1 form(Options(args));
    form.show();
    auto* ports = Find<zqk::PortList>(form, "ComboBox1");
    const int chosen = ports->currentIndex();
    const QString path = ports->itemData(chosen, Qt::ToolTipRole).toString();
    // The number comes from the path in the tool tip: /dev/pts/7 turns ptsN into pts7. Rows
    // without ptsN are left as they are.
    shown.replace("ptsN", "pts" + path.section('/', -1));
    QCOMPARE(ports->ClosedText(chosen), shown);
    QCOMPARE(ports->IsVirtual(chosen), isVirtual);
    QCOMPARE(ports->itemData(chosen, Qt::FontRole).value<QFont>().italic(), isVirtual);
    QCOMPARE(ports->geometry(), QRect(96, 8, 49, 21));
    // Each item's closed text names it alone.
    QStringList names;
    for (int i = 0; i < ports->count(); ++i) names.push_back(ports->ClosedText(i));
    // Exactly one: the chosen port is in the list, and no other entry has the same closed text.
    QCOMPARE(names.count(shown), 1);
    ::close(master);
    ::close(slave);
}

void Form1OperatorTest::closedPortListShortensInTheMiddle() {
    TForm1 form(Options({"--device", "/dev/ttyUSB7"}));
    form.show();
    auto* ports = Find<zqk::PortList>(form, "ComboBox1");
    // Names that are easily confused once shortened: ttyUSB7, ttyUSB17 and ttyACM7 share their
    // first and last characters, and pts/1 is the beginning of pts/10.
    for (const char* path : {"/dev/ttyUSB17", "/dev/ttyACM7", "/dev/pts/10", "/dev/pts/1"}) {
        ports->AddPort(path, zqk::DevicePort{path});
    }
    // No wider than the box.
    const QFontMetrics metrics(ports->font());
    const int width = ports->width();
    QStringList shown;
    for (int i = 0; i < ports->count(); ++i) {
        const QString text = ports->ShownText(i);
        const QString closed = ports->ClosedText(i);
        QVERIFY2(metrics.horizontalAdvance(text) <= width, qPrintable(text));
        // The start and the end of the name, whatever is left out between.
        QVERIFY2(text.at(0) == closed.at(0), qPrintable(text));
        QVERIFY2(text.back() == closed.back(), qPrintable(text));
        shown.push_back(text);
    }
    // removeDuplicates returns how many entries it took out, so 0 means that all the shortened
    // texts differ.
    QCOMPARE(shown.removeDuplicates(), 0);
    // Item 9 is the port from the command line, the first after the nine numbered ones; item 12 is
    // /dev/pts/10, the third of the four added above.
    const QString usb7 = ports->ShownText(9);
    QVERIFY2(usb7.startsWith("t") && usb7.endsWith("B7"), qPrintable(usb7));
    QVERIFY2(ports->ShownText(12).endsWith("10"), qPrintable(shown.join(' ')));
    QCOMPARE(ports->geometry(), QRect(96, 8, 49, 21));
}

void Form1OperatorTest::devicesComeAndGoWithTheirPlugs() {
    QTemporaryDir dir;
    // An empty ordinary file stands in for a device. Opening it for writing creates it, and it is
    // closed as the lambda ends.
    auto plug = [&](const char* name) {
        QFile device(dir.filePath(name));
        QVERIFY(device.open(QIODevice::WriteOnly));
    };
    plug("ttyUSB1");
    TForm1 form(Options({"--device", dir.filePath("named")}));
    auto* ports = Find<zqk::PortList>(form, "ComboBox1");
    ports->WatchDevices(dir.path());
    // Skips the nine numbered ports and keeps only the last part of each path, since the folder's
    // name differs from run to run.
    auto listed = [&] {
        QStringList items;
        for (int i = 9; i < ports->count(); ++i)
            items.push_back(ports->itemText(i).section('/', -1));
        return items;
    };
    // Checked without waiting: devices already in the folder must be listed when WatchDevices
    // returns.
    QCOMPARE(listed(), (QStringList{"ttyUSB1", "named"}));
    plug("ttyUSB0");
    plug("ttyACM2");
    // Among the devices, in their order, and before the port the command line named.
    QTRY_COMPARE_WITH_TIMEOUT(listed(), (QStringList{"ttyACM2", "ttyUSB0", "ttyUSB1", "named"}),
                              kTimeoutMs);
    QVERIFY(QFile::remove(dir.filePath("ttyUSB0")));
    QTRY_COMPARE_WITH_TIMEOUT(listed(), (QStringList{"ttyACM2", "ttyUSB1", "named"}), kTimeoutMs);
    // The choice follows the port and not its place in the list: named went from item 10 to 12 as
    // two devices came in before it, then to 11 as one left.
    QCOMPARE(ports->currentText(), dir.filePath("named"));
    QVERIFY(std::holds_alternative<zqk::DevicePort>(ports->Chosen()));
}

void Form1OperatorTest::bridgeMergesRefreshesAndHandsLinesOverInPieces() {
    using namespace zqk::event;
    zqk::SimulatorBridge bridge;
    QSignalSpy updated(&bridge, &zqk::SimulatorBridge::updated);
    // Two states told apart by Elapsed alone, to see which one is left after merging.
    zqk::dev one, two;
    one.Elapsed = 1;
    two.Elapsed = 2;
    bridge.Consume(Batch({Received{"a"}, Refreshed{one}}), 0);
    bridge.Consume(Batch({Received{"b\r"}, Failed{"'x' is not a valid integer value."},
                          Refreshed{two}, LineLost{"gone"}}),
                   0);
    QCOMPARE(updated.count(), 1);  // one signal until the window takes what gathered
    zqk::WindowUpdate update = bridge.Take();
    // Of the six events three are log entries: a, b with its CR, and the lost line as a notice.
    // The failure goes to errors, and the two refreshes become one state, the later.
    QCOMPARE(update.log.size(), std::size_t{3});
    QCOMPARE(update.log[1].text, QString("b\\r"));
    QVERIFY(update.log[2].notice);
    QCOMPARE(update.errors, QStringList{"'x' is not a valid integer value."});
    QCOMPARE(update.state->Elapsed, 2);

    zqk::EventBatch flood;
    // One more than a single Take hands over, so that exactly one line is left for a second.
    for (std::size_t i = 0; i < zqk::SimulatorBridge::kPiece + 1; ++i) {
        flood.push_back({{}, Received{"n"}});
    }
    bridge.Consume(flood, 0);
    // Take emptied the bridge, so new events are signalled again; without this second signal the
    // window would never learn of them.
    QCOMPARE(updated.count(), 2);
    QCOMPARE(bridge.Take().log.size(), zqk::SimulatorBridge::kPiece);
    QCOMPARE(updated.count(), 3);  // the rest is signalled again
    QCOMPARE(bridge.Take().log.size(), std::size_t{1});
}

QTEST_MAIN(Form1OperatorTest)
#include "form1_operator_test.moc"
