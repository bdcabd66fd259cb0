#include "form1.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <array>
#include <string_view>

#include "box_text.hpp"
#include "form1_layout.hpp"
#include "integer_text.hpp"
#include "operator_log.hpp"
#include "port_list.hpp"
#include "text_forms.hpp"

namespace zqk {

namespace {

// Bytes made readable, as the headless events write them.
QString Text(const std::string& bytes) {
    return QString::fromLatin1(EscapeText(bytes));
}

// Where each further error box goes, from the one before, so that none hides another.
const QPoint kNextBox(24, 24);

// The next box's place in the cascade: a step on from the last, or back to the top left of the
// screen's free area where it would leave it, so that every box can be seen and closed.
QPoint Cascaded(const QRect& last, const QSize& box, const QRect& screen) {
    const QRect next(last.topLeft() + kNextBox, box);
    return screen.contains(next) ? next.topLeft() : screen.topLeft();
}

}  // namespace

QString ApplicationTitle(const QString& programPath) {
    QString name = programPath.mid(programPath.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.left(name.indexOf(QLatin1Char('.')));
    return name.left(1) + name.mid(1).toLower();
}

TForm1::TForm1(const ProgramOptions& options, const Simulator::Options& timing,
               const DisplayBacklog& backlog, QWidget* parent)
    : QWidget(parent),
      // As the operator ran it: zqk3907-sim hands its own argv[0] on to the window's program.
      title_(ApplicationTitle(QCoreApplication::arguments().value(0))),
      bridge_(backlog.logBytes),
      app_(
          std::in_place, options, bridge_,
          [this] { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); },
          timing, App::Start::Idle, backlog.events) {
    setObjectName(QStringLiteral("Form1"));
    CreateControls();

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    // Queued: the bridge signals on its own thread, the controls live on this one.
    connect(&bridge_, &SimulatorBridge::updated, this, &TForm1::ShowUpdate, Qt::QueuedConnection);

    FormCreate(options);
    // The options that make this run differ from the instrument, for the operator to see.
    options_ = QString::fromStdString(ChangedOptions(options));
    work->setToolTip(options_);
}

TForm1::~TForm1() {
    // The boxes tell the window when they go, so they go while it is still whole.
    qDeleteAll(findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly));
    // The simulator goes next, and has no display left to wait for.
    bridge_.Abandon();
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing the window ends the program: the port, its link and the control socket go now,
    // not once the window's memory is freed, and nothing waits for a display that is gone to
    // take the events still on their way.
    bridge_.Abandon();
    app_.reset();
    for (QMessageBox* box : findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) box->close();
    QWidget::closeEvent(event);
}

void TForm1::FormCreate(const ProgramOptions& options) {
    ComboBox1->setCurrentIndex(0);
    if (!options.port) return;
    std::visit(Overloaded{
                   [&](const ComPort& com) { ComboBox1->setCurrentIndex(com.number - 1); },
                   [&](const DevicePort& device) {
                       ComboBox1->setCurrentIndex(
                           ComboBox1->AddPort(QFile::decodeName(device.path.c_str()), device));
                   },
                   [&](const TcpListen& tcp) {
                       ComboBox1->setCurrentIndex(
                           ComboBox1->AddPort(QString::fromStdString(tcp.Label()), tcp));
                   },
                   [&](const PtyPort& virtualPort) {
                       try {
                           const std::string path = app_->MakeVirtualPort(virtualPort);
                           ComboBox1->setCurrentIndex(
                               ComboBox1->AddPort(QFile::decodeName(path.c_str()), virtualPort));
                       } catch (const std::exception& error) {
                           // Shown once the window is up, on top of it.
                           const QString message = BoxText(ShownMessage(error.what()));
                           QMetaObject::invokeMethod(
                               this, [this, message] { ShowError(message); }, Qt::QueuedConnection);
                       }
                   },
               },
               *options.port);
}

void TForm1::Button1Click() {
    const PortChoice& port = ComboBox1->Chosen();
    std::string name;
    try {
        name = app_->Open(port);
    } catch (const std::exception& error) {
        // A port that did not open is said so, and the window stays as it was.
        ShowError(BoxText(ShownMessage(error.what())));
        return;
    }
    if (std::holds_alternative<TcpListen>(port)) {
        Memo1->AppendNotice(QString::fromStdString("listening on " + name));
    }
    Button1->setEnabled(false);
    Button2->setEnabled(true);
    Button2->setFocus();
}

void TForm1::Button2Click() {
    app_->Close();
    Button2->setEnabled(false);
    Button1->setEnabled(true);
    Button1->setFocus();
}

void TForm1::Button3Click() {
    if (!app_->IsOpen()) {
        Memo1->AppendNotice(QStringLiteral("no test frame sent: the port is not open"));
        return;
    }
    if (!app_->simulator().SendTestFrame()) {
        Memo1->AppendNotice(QStringLiteral("no test frame sent: the instrument is switched off"));
    }
}

void TForm1::ShowUpdate() {
    WindowUpdate update = bridge_.Take();
    QStringList lines;
    for (WindowUpdate::LogEntry& entry : update.log) {
        if (!entry.notice) {
            lines.push_back(std::move(entry.text));
            continue;
        }
        Memo1->AppendLines(std::exchange(lines, {}));
        Memo1->AppendNotice(entry.text);
    }
    Memo1->AppendLines(lines);
    for (const QString& message : update.errors) {
        const QByteArray bytes = message.toLatin1();
        ShowError(
            BoxText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
    }
    if (update.state) {
        ShowState(*update.state);
        failedSteps_ = 0;
    }
    // A step that fails skips its refresh, as the instrument's did: through a run of them the
    // panel stands still, and says why, so that it does not look hung.
    if (!update.errors.isEmpty() && !update.state) {
        failedSteps_ += update.errors.size();
        QString why = QStringLiteral(
                          "%1 poll step%2 ended in an error since the panel last changed: a step "
                          "that fails skips its refresh, so the panel stands still through them.")
                          .arg(failedSteps_)
                          .arg(failedSteps_ == 1 ? "" : "s");
        work->setToolTip(options_.isEmpty() ? why : options_ + QLatin1Char('\n') + why);
    } else if (update.state) {
        work->setToolTip(options_);
    }
    if (update.readings) ShowReadings(*update.readings);
    if (update.behind && app_) {
        // The newest state may have been among the events dropped, and the simulator tells a
        // state only once: the window asks for it, so that no label keeps a value gone by.
        const dev now = app_->simulator().Snapshot();
        ShowState(now);
        // The readings as of the last tick, once a run has ticked.
        if (now.Elapsed > 0) ShowReadings(now);
    }
}

void TForm1::ShowReadings(const dev& instrument) {
    SetCaption(Label2, Text(instrument.Reading1));
    SetCaption(Label3, Text(instrument.Reading2));
}

void TForm1::ShowState(const dev& instrument) {
    struct Shown {
        QLabel* label;
        const char* prefix;
        std::string dev::*field;
    };
    const std::array<Shown, 13> shown = {{
        {A0, "A0 = ", &dev::A0},
        {A1, "A1 = ", &dev::A1},
        {A2, "A2 = ", &dev::A2},
        {A3, "A3 = ", &dev::A3},
        {FR1, "F1 = ", &dev::F1},
        {FR2, "F2 = ", &dev::F2},
        {HV1, "HV1 = ", &dev::HV1},
        {HV2, "HV2 = ", &dev::HV2},
        {K0, "FACTOR(A) = ", &dev::K0},
        {K1, "FACTOR(B) = ", &dev::K1},
        {K2, "FACTOR(C) = ", &dev::K2},
        {K3, "CONSTANT(D) = ", &dev::K3},
        {K4, "CONSTANT(E) = ", &dev::K4},
    }};
    for (const Shown& s : shown) {
        SetCaption(s.label, QString::fromLatin1(s.prefix) + Text(instrument.*s.field));
    }
    SetPanelColour(work, instrument.Running ? clGreen : clRed);
    work->setText(QStringLiteral("%1 s /%2 s").arg(instrument.Elapsed).arg(instrument.Total));
    // A code without a name leaves the text as it was.
    if (std::string_view mode = ModeName(instrument.Mode); !mode.empty()) {
        SetCaption(MODE, QString::fromLatin1(mode.data(), static_cast<qsizetype>(mode.size())));
    }
}

void TForm1::ShowError(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, title_, message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // A box to answer, not to put away: no minimise or maximise button.
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowCloseButtonHint);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setWindowModality(Qt::NonModal);
    // Without a loop of its own, so the simulator's events keep updating the window; and not
    // modal, since a modal box would keep the window from being closed. The window's input is
    // held back instead while any box is open.
    if (openBoxes_++ == 0) qApp->installEventFilter(this);
    connect(box, &QObject::destroyed, this, [this] {
        if (--openBoxes_ == 0) qApp->removeEventFilter(this);
    });
    box->show();
    if (lastBox_) {
        box->move(Cascaded(lastBox_->frameGeometry(), box->frameGeometry().size(),
                           box->screen()->availableGeometry()));
    }
    // The newest box is the one the operator answers first.
    box->activateWindow();
    lastBox_ = box;
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut: {
            auto* widget = qobject_cast<QWidget*>(watched);
            return widget != nullptr && widget->window() == this;
        }
        default:
            return false;
    }
}

}  // namespace zqk
