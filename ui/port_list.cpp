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
    // The drop-down is narrow; its list is wide enough for the longest path.
    view()->setMinimumWidth(view()->sizeHintForColumn(0));
    return count() - 1;
}

const PortChoice& PortList::Chosen() const {
    return ports_.at(static_cast<std::size_t>(currentIndex()));
}

void PortList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The end of a path is what tells devices apart.
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideLeft, text.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace zqk
