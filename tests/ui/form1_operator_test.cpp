// The window as an operator uses it: the keyboard, the log, notices, error boxes, the port list.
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

QWidget* Focused() {
    return QApplication::focusWidget();
}

// The window shown and active, so that keys reach it.
void Activate(QWidget& form) {
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
}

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
    void closingWorksWhileErrorBoxesAreOpenAndTheyStepAside();
    void portListNamesEachPort();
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
    for (const char* name : {"Button3", "Memo1", "Button1", "ComboBox1"}) {
        QTest::keyClick(Focused(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(Focused()->objectName(), QString(name));
    }
    auto* log = Find<OperatorLog>(form, "Memo1");
    log->setFocus();
    QTest::keyClicks(log, "typed");
    QCOMPARE(log->toPlainText(), QString("typed"));
}

void Form1OperatorTest::focusFollowsOpenAndCloseAndEnterPressesTheFocusedButton() {
    PtyWindow w;
    Activate(w.form);
    auto* open = Find<QPushButton>(w.form, "Button1");
    auto* close = Find<QPushButton>(w.form, "Button2");
    open->setFocus();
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
    QCOMPARE(box->text(), QString("'60\\r' is not a valid integer value."));
    QCOMPARE(LogLines(w.form), (QStringList{"# host attached", "a\\rb", "n\\r", "T 60\\r"}));
}

void Form1OperatorTest::noticesAreMarkedAndGreyed() {
    TForm1 form;
    form.show();
    auto* log = Find<OperatorLog>(form, "Memo1");
    Find<QPushButton>(form, "Button3")->click();
    QCOMPARE(LogLines(form),
             QStringList{OperatorLog::kNoticeMark + "no test frame sent: the port is not open"});
    const QTextCharFormat shown = log->document()->firstBlock().begin().fragment().charFormat();
    QVERIFY(shown.fontItalic());
    QVERIFY(shown.foreground().color() != log->palette().color(QPalette::Text));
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

void Form1OperatorTest::closingWorksWhileErrorBoxesAreOpenAndTheyStepAside() {
    PtyWindow w;
    QVERIFY(w.Open());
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

void Form1OperatorTest::portListNamesEachPort() {
    QTemporaryDir dir;
    const QString device = dir.filePath("ttyUSB7");
    TForm1 form(Options({"--device", device}));
    auto* ports = Find<zqk::PortList>(form, "ComboBox1");
    QCOMPARE(ports->itemData(0, Qt::ToolTipRole).toString(), QString("COM1 = /dev/ttyS0"));
    QCOMPARE(ports->itemData(8, Qt::ToolTipRole).toString(), QString("COM9 = /dev/ttyS8"));
    QCOMPARE(ports->currentText(), device);
    QCOMPARE(ports->toolTip(), device);
    QVERIFY(form.minimumSize() == QSize(694, 452));
}

void Form1OperatorTest::bridgeMergesRefreshesAndHandsLinesOverInPieces() {
    using namespace zqk::event;
    zqk::SimulatorBridge bridge;
    QSignalSpy updated(&bridge, &zqk::SimulatorBridge::updated);
    zqk::dev one, two;
    one.Elapsed = 1;
    two.Elapsed = 2;
    bridge.Consume(Batch({Received{"a"}, Refreshed{one}}), 0);
    bridge.Consume(Batch({Received{"b\r"}, Failed{"'x' is not a valid integer value."},
                          Refreshed{two}, LineLost{"gone"}}),
                   0);
    QCOMPARE(updated.count(), 1);  // one signal until the window takes what gathered
    zqk::WindowUpdate update = bridge.Take();
    QCOMPARE(update.log.size(), std::size_t{3});
    QCOMPARE(update.log[1].text, QString("b\\r"));
    QVERIFY(update.log[2].notice);
    QCOMPARE(update.errors, QStringList{"'x' is not a valid integer value."});
    QCOMPARE(update.state->Elapsed, 2);

    zqk::EventBatch flood;
    for (std::size_t i = 0; i < zqk::SimulatorBridge::kPiece + 1; ++i) {
        flood.push_back({{}, Received{"n"}});
    }
    bridge.Consume(flood, 0);
    QCOMPARE(updated.count(), 2);
    QCOMPARE(bridge.Take().log.size(), zqk::SimulatorBridge::kPiece);
    QCOMPARE(updated.count(), 3);  // the rest is signalled again
    QCOMPARE(bridge.Take().log.size(), std::size_t{1});
}

QTEST_MAIN(Form1OperatorTest)
#include "form1_operator_test.moc"
