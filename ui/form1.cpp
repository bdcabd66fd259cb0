#include "form1.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "interpreter.hpp"

namespace zqk {

namespace {

constexpr int kNumberedPorts = 9;
const QColor clRed(255, 0, 0);
const QColor clGreen(0, 128, 0);
const QString kNoValue = QStringLiteral("---------");

// The serial devices a host may be cabled to, beyond COM1..COM9.
std::vector<std::string> SerialDevices() {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/dev", error)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) {
            found.push_back(entry.path().string());
        }
    }
    for (const auto& entry : fs::directory_iterator("/dev/serial/by-id", error)) {
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

template <typename Control>
Control* Place(QWidget* parent, const char* name, const QRect& geometry) {
    auto* control = new Control(parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
}

void SetCaption(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
}

QLabel* Label(QWidget* parent, const char* name, int left, int top, const QString& text) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    SetCaption(label, text);
    return label;
}

QGroupBox* GroupBox(QWidget* parent, const char* name, const QRect& geometry, const char* title,
                    QStyle* style) {
    auto* box = Place<QGroupBox>(parent, name, geometry);
    box->setStyle(style);
    box->setTitle(QString::fromLatin1(title));
    return box;
}

QPushButton* Button(QWidget* parent, const char* name, const QRect& geometry, const char* text) {
    auto* button = Place<QPushButton>(parent, name, geometry);
    button->setText(QString::fromLatin1(text));
    return button;
}

void SetPanelColour(QLabel* panel, const QColor& colour) {
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, colour);
    panel->setPalette(palette);
}

// Bytes one to one, as the line carries them.
QString Text(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

QString ApplicationTitle(const QString& programPath) {
    QString name = programPath.mid(programPath.lastIndexOf(QLatin1Char('/')) + 1);
    name = name.left(name.indexOf(QLatin1Char('.')));
    return name.left(1) + name.mid(1).toLower();
}

void SimulatorBridge::Consume(const EventBatch& batch, std::size_t dropped) {
    if (dropped > 0) {
        emit noted(QStringLiteral("%1 events dropped: the window fell behind").arg(dropped));
    }
    for (const Event& e : batch) {
        std::visit(Overloaded{
                       [&](const event::Received& r) { emit received(Text(r.line)); },
                       [&](const event::LineLost& l) { emit noted(Text(l.message)); },
                       [&](const event::Noted& n) { emit noted(Text(n.message)); },
                       [&](const event::WriteFailed& w) { emit noted(Text(w.message)); },
                       [&](const event::Failed& f) { emit failed(Text(f.message)); },
                       [&](const event::Refreshed& r) { emit refreshed(r.instrument); },
                       [&](const event::Ticked& t) { emit ticked(t.instrument); },
                       [](const auto&) {},
                   },
                   e.body);
    }
}

TForm1::TForm1(const ProgramOptions& options, const Simulator::Options& timing, QWidget* parent)
    : QWidget(parent),
      title_(ApplicationTitle(QCoreApplication::applicationFilePath())),
      app_(
          options, bridge_,
          [this] { QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection); },
          timing) {
    setObjectName(QStringLiteral("Form1"));
    CreateControls();

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ComboBox1, &QComboBox::currentTextChanged, ComboBox1, &QWidget::setToolTip);
    // Queued: the bridge emits on its own thread, the controls live on this one.
    connect(&bridge_, &SimulatorBridge::received, this, &TForm1::LogLine, Qt::QueuedConnection);
    connect(&bridge_, &SimulatorBridge::noted, this, &TForm1::LogLine, Qt::QueuedConnection);
    connect(&bridge_, &SimulatorBridge::failed, this, &TForm1::ShowError, Qt::QueuedConnection);
    connect(&bridge_, &SimulatorBridge::refreshed, this, &TForm1::ShowState, Qt::QueuedConnection);
    connect(&bridge_, &SimulatorBridge::ticked, this, &TForm1::ShowReadings, Qt::QueuedConnection);

    FormCreate(options);
    // The options that make this run differ from the instrument, for the operator to see.
    work->setToolTip(QString::fromStdString(ChangedOptions(options)));
}

TForm1::~TForm1() = default;

void TForm1::CreateControls() {
    setWindowTitle(QStringLiteral("Form1"));
    // Tahoma with a height of 11 pixels is 8 points at 96 dots per inch; the layout is in
    // pixels, so the font is too. Where Tahoma is missing, DejaVu Sans Condensed comes closest
    // in width, so the texts still fit their places.
    QFont font;
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans Condensed")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    resize(694, 452);
    move(82, 86);

    // A style that runs the frame's top line through the middle of the title, as the layout
    // was drawn for; with the title above the frame the first row of values sits on the line.
    QStyle* boxStyle = QStyleFactory::create(QStringLiteral("Windows"));
    if (boxStyle) boxStyle->setParent(this);

    // Made in tab order, which Qt follows.
    Label1 = Label(this, "Label1", 27, 11, QStringLiteral("COM PORT : "));
    ComboBox1 = Place<QComboBox>(this, "ComboBox1", {96, 8, 49, 21});
    Button1 = Button(this, "Button1", {152, 8, 75, 21}, "OPEN");
    Button2 = Button(this, "Button2", {233, 8, 75, 21}, "CLOSE");
    Button2->setEnabled(false);
    Memo1 = Place<QPlainTextEdit>(this, "Memo1", {317, 8, 185, 353});
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    GroupBox1 = GroupBox(this, "GroupBox1", {8, 64, 97, 105}, "ALARM", boxStyle);
    A0 = Label(GroupBox1, "A0", 19, 16, kNoValue);
    A1 = Label(GroupBox1, "A1", 19, 34, kNoValue);
    A2 = Label(GroupBox1, "A2", 19, 53, kNoValue);
    A3 = Label(GroupBox1, "A3", 19, 72, kNoValue);

    GroupBox2 = GroupBox(this, "GroupBox2", {111, 64, 97, 105}, "FAILRATE", boxStyle);
    FR1 = Label(GroupBox2, "FR1", 19, 16, kNoValue);
    FR2 = Label(GroupBox2, "FR2", 19, 34, kNoValue);

    work = Place<QLabel>(this, "work", {8, 35, 303, 17});
    work->setFrameStyle(QFrame::Panel | QFrame::Raised);
    work->setLineWidth(1);
    work->setAlignment(Qt::AlignCenter);
    work->setAutoFillBackground(true);
    SetPanelColour(work, clRed);

    GroupBox3 = GroupBox(this, "GroupBox3", {214, 64, 97, 105}, "HIGH VOLTAGE", boxStyle);
    HV1 = Label(GroupBox3, "HV1", 19, 16, kNoValue);
    HV2 = Label(GroupBox3, "HV2", 19, 34, kNoValue);

    GroupBox4 = GroupBox(this, "GroupBox4", {8, 175, 145, 122}, "FACTORS and CONST", boxStyle);
    K0 = Label(GroupBox4, "K0", 19, 16, kNoValue);
    K1 = Label(GroupBox4, "K1", 19, 34, kNoValue);
    K2 = Label(GroupBox4, "K2", 19, 53, kNoValue);
    K3 = Label(GroupBox4, "K3", 19, 72, kNoValue);
    K4 = Label(GroupBox4, "K4", 19, 91, kNoValue);

    GroupBox5 = GroupBox(this, "GroupBox5", {159, 175, 152, 122}, "MODE", boxStyle);
    MODE = Label(GroupBox5, "MODE", 19, 32, kNoValue);
    Label2 = Label(GroupBox5, "Label2", 32, 56, QStringLiteral("Label2"));
    Label3 = Label(GroupBox5, "Label3", 32, 72, QStringLiteral("Label3"));

    Button3 = Button(this, "Button3", {112, 336, 75, 25}, "Button3");
}

void TForm1::FormCreate(const ProgramOptions& options) {
    for (int n = 1; n <= kNumberedPorts; ++n) AddPort(QString::number(n), ComPort{n});
    for (const std::string& device : SerialDevices())
        AddPort(QFile::decodeName(device.c_str()), DevicePort{device});
    ComboBox1->setCurrentIndex(0);
    if (options.port) {
        std::visit(
            Overloaded{
                [&](const ComPort& com) { ComboBox1->setCurrentIndex(com.number - 1); },
                [&](const DevicePort& device) {
                    ComboBox1->setCurrentIndex(AddPort(QFile::decodeName(device.path.c_str()), device));
                },
                [&](const TcpListen& tcp) {
                    ComboBox1->setCurrentIndex(AddPort(
                        QString::fromStdString("tcp " + tcp.host + ":" + std::to_string(tcp.port)),
                        tcp));
                },
                [&](const PtyPort& virtualPort) {
                    try {
                        const std::string path = app_.MakeVirtualPort(virtualPort);
                        ComboBox1->setCurrentIndex(
                            AddPort(QFile::decodeName(path.c_str()), virtualPort));
                    } catch (const std::exception& error) {
                        // Shown once the window is up, on top of it.
                        QMetaObject::invokeMethod(
                            this,
                            [this, message = Text(ShownMessage(error.what()))] {
                                ShowError(message);
                            },
                            Qt::QueuedConnection);
                    }
                },
            },
            *options.port);
    }
    // The drop-down is narrow; its list is wide enough for the longest path.
    ComboBox1->view()->setMinimumWidth(ComboBox1->view()->sizeHintForColumn(0));
}

int TForm1::AddPort(const QString& text, PortChoice port) {
    int index = ComboBox1->findText(text);
    if (index >= 0) return index;
    ComboBox1->addItem(text);
    ports_.push_back(std::move(port));
    return ComboBox1->count() - 1;
}

void TForm1::Button1Click() {
    const PortChoice& port = ports_.at(static_cast<std::size_t>(ComboBox1->currentIndex()));
    std::string name;
    try {
        name = app_.Open(port);
    } catch (const std::exception& error) {
        // A port that did not open is said so, and the window stays as it was.
        ShowError(Text(ShownMessage(error.what())));
        return;
    }
    if (std::holds_alternative<TcpListen>(port)) LogLine(Text("listening on " + name));
    Button1->setEnabled(false);
    Button2->setEnabled(true);
}

void TForm1::Button2Click() {
    app_.Close();
    Button2->setEnabled(false);
    Button1->setEnabled(true);
}

void TForm1::Button3Click() {
    app_.simulator().SendTestFrame();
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

void TForm1::LogLine(const QString& line) {
    Memo1->appendPlainText(line);
}

void TForm1::ShowError(const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Critical, title_, message, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Modal without a loop of its own: the simulator's events keep arriving and updating the
    // window, and a further error opens a further box on top.
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
}

}  // namespace zqk
