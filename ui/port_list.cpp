#include "port_list.hpp"

#include <QAbstractItemView>
#include <QFile>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>
#include <filesystem>
#include <string>

namespace zqk {

namespace {

constexpr int kNumberedPorts = 9;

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

// A path's last part, with the folder's name before it where that part is only a number, so
// that /dev/pts/1 does not pass for COM1.
QString ShortName(const QString& path) {
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) return path;
    bool number = false;
    parts.last().toUInt(&number);
    return number ? parts[parts.size() - 2] + parts.last() : parts.last();
}

QFont Italic(QFont font) {
    font.setItalic(true);
    return font;
}

}  // namespace

PortList::PortList(QWidget* parent) : QComboBox(parent) {
    for (int n = 1; n <= kNumberedPorts; ++n) {
        AddPort(QString::number(n), ComPort{n});
        setItemData(n - 1, QStringLiteral("COM%1 = /dev/ttyS%2").arg(n).arg(n - 1),
                    Qt::ToolTipRole);
    }
    FindDevices();
    // A USB adapter plugged in while the window is open shows up without a restart.
    devices_.addPath(QStringLiteral("/dev"));
    connect(&devices_, &QFileSystemWatcher::directoryChanged, this, &PortList::FindDevices);
    connect(this, &QComboBox::currentIndexChanged, this,
            [this](int index) { setToolTip(itemData(index, Qt::ToolTipRole).toString()); });
}

void PortList::FindDevices() {
    for (const std::string& device : SerialDevices()) {
        AddPort(QFile::decodeName(device.c_str()), DevicePort{device});
    }
}

int PortList::AddPort(const QString& text, PortChoice port) {
    if (int index = findText(text); index >= 0) return index;
    addItem(text);
    setItemData(count() - 1, text, Qt::ToolTipRole);
    ports_.push_back(std::move(port));
    if (IsVirtual(count() - 1)) setItemData(count() - 1, Italic(font()), Qt::FontRole);
    // The drop-down is narrow; its list is wide enough for the longest path.
    view()->setMinimumWidth(view()->sizeHintForColumn(0));
    return count() - 1;
}

const PortChoice& PortList::Chosen() const {
    return ports_.at(static_cast<std::size_t>(currentIndex()));
}

QString PortList::ClosedText(int index) const {
    return ShortName(itemText(index));
}

bool PortList::IsVirtual(int index) const {
    const PortChoice& port = ports_.at(static_cast<std::size_t>(index));
    return std::holds_alternative<PtyPort>(port) || std::holds_alternative<TcpListen>(port);
}

void PortList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() >= 0 && IsVirtual(currentIndex())) painter.setFont(Italic(font()));
    const QRect text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The end of a name is what tells devices apart.
    option.currentText = painter.fontMetrics().elidedText(
        currentIndex() >= 0 ? ClosedText(currentIndex()) : QString(), Qt::ElideLeft, text.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace zqk
