#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "form1.hpp"
#include "form1_layout.hpp"
#include "operator_log.hpp"
#include "port_list.hpp"

// The window's controls where they were designed, in tab order.
namespace zqk {

namespace {

template <typename Control>
Control* Place(QWidget* parent, const char* name, const QRect& geometry) {
    auto* control = new Control(parent);
    control->setObjectName(QString::fromLatin1(name));
    control->setGeometry(geometry);
    return control;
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
    // Enter presses the button that has the focus, as Space does.
    button->setAutoDefault(true);
    return button;
}

const QString kNoValue = QStringLiteral("---------");

// A group box's value labels, one under another on the designed rows.
void ValueColumn(QGroupBox* box, std::initializer_list<std::pair<QLabel**, const char*>> labels) {
    static constexpr int kRowTops[] = {16, 34, 53, 72, 91};
    const int* top = kRowTops;
    for (auto [label, name] : labels) *label = Label(box, name, 19, *top++, kNoValue);
}

}  // namespace

void SetCaption(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
}

void SetPanelColour(QLabel* panel, const QColor& colour) {
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, colour);
    panel->setPalette(palette);
}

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
    setMinimumSize(694, 452);
    resize(694, 452);
    PlaceOnScreen();

    // A style that runs the frame's top line through the middle of the title, as the layout
    // was drawn for; with the title above the frame the first row of values sits on the line.
    QStyle* boxStyle = QStyleFactory::create(QStringLiteral("Windows"));
    if (boxStyle) boxStyle->setParent(this);

    // Made in tab order, which Qt follows.
    Label1 = Label(this, "Label1", 27, 11, QStringLiteral("COM PORT : "));
    ComboBox1 = Place<PortList>(this, "ComboBox1", {96, 8, 49, 21});
    Button1 = Button(this, "Button1", {152, 8, 75, 21}, "OPEN");
    Button2 = Button(this, "Button2", {233, 8, 75, 21}, "CLOSE");
    Button2->setEnabled(false);
    Memo1 = Place<OperatorLog>(this, "Memo1", {317, 8, 185, 353});

    GroupBox1 = GroupBox(this, "GroupBox1", {8, 64, 97, 105}, "ALARM", boxStyle);
    ValueColumn(GroupBox1, {{&A0, "A0"}, {&A1, "A1"}, {&A2, "A2"}, {&A3, "A3"}});

    GroupBox2 = GroupBox(this, "GroupBox2", {111, 64, 97, 105}, "FAILRATE", boxStyle);
    ValueColumn(GroupBox2, {{&FR1, "FR1"}, {&FR2, "FR2"}});

    work = Place<QLabel>(this, "work", {8, 35, 303, 17});
    work->setFrameStyle(QFrame::Panel | QFrame::Raised);
    work->setLineWidth(1);
    work->setAlignment(Qt::AlignCenter);
    work->setAutoFillBackground(true);
    SetPanelColour(work, clRed);

    GroupBox3 = GroupBox(this, "GroupBox3", {214, 64, 97, 105}, "HIGH VOLTAGE", boxStyle);
    ValueColumn(GroupBox3, {{&HV1, "HV1"}, {&HV2, "HV2"}});

    GroupBox4 = GroupBox(this, "GroupBox4", {8, 175, 145, 122}, "FACTORS and CONST", boxStyle);
    ValueColumn(GroupBox4, {{&K0, "K0"}, {&K1, "K1"}, {&K2, "K2"}, {&K3, "K3"}, {&K4, "K4"}});

    GroupBox5 = GroupBox(this, "GroupBox5", {159, 175, 152, 122}, "MODE", boxStyle);
    MODE = Label(GroupBox5, "MODE", 19, 32, kNoValue);
    Label2 = Label(GroupBox5, "Label2", 32, 56, QStringLiteral("Label2"));
    Label3 = Label(GroupBox5, "Label3", 32, 72, QStringLiteral("Label3"));

    Button3 = Button(this, "Button3", {112, 336, 75, 25}, "Button3");
}

QPoint PlaceWindow(const QRect& designed, const QMargins& frame, const QList<QRect>& screens) {
    const QRect needed = designed.marginsAdded(frame);
    QRect screen = screens.value(0);
    for (const QRect& free : screens) {
        if (free.width() >= needed.width() && free.height() >= needed.height()) {
            screen = free;
            break;
        }
    }
    // Within the screen where it fits; where it does not, the top right stays on it.
    QPoint at = designed.topLeft();
    at.setX(std::max(screen.left() + frame.left(),
                     std::min(at.x(), screen.right() + 1 - needed.width() + frame.left())));
    if (needed.width() > screen.width())
        at.setX(screen.right() + 1 - needed.width() + frame.left());
    at.setY(std::max(screen.top() + frame.top(),
                     std::min(at.y(), screen.bottom() + 1 - needed.height() + frame.top())));
    return at;
}

void TForm1::PlaceOnScreen() {
    // The screen the window is on first, then the others.
    QList<QRect> screens{this->screen()->availableGeometry()};
    for (const QScreen* other : QGuiApplication::screens()) {
        if (other != this->screen()) screens.push_back(other->availableGeometry());
    }
    // Room for the frame and title bar around the client area, so its close button stays on.
    move(PlaceWindow(QRect(QPoint(82, 86), size()), QMargins(8, 32, 8, 8), screens));
}

}  // namespace zqk
