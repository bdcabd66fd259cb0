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
// The closed list's frame, left of its text.
constexpr int kFrame = 3;
// Half the arrow's mark, and a pixel clear of it.
constexpr int kArrowMark = 5;

const QString kById = QStringLiteral("/serial/by-id");

// The serial devices a host may be cabled to, beyond COM1..COM9.
std::vector<std::string> SerialDevices(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root, error)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("ttyUSB") || name.starts_with("ttyACM")) {
            found.push_back(entry.path().string());
        }
    }
    for (const auto& entry : fs::directory_iterator(root / "serial" / "by-id", error)) {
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
    // A USB adapter plugged in while the window is open shows up without a restart, and one
    // pulled out goes.
    connect(&devices_, &QFileSystemWatcher::directoryChanged, this, &PortList::FindDevices);
    WatchDevices(root_);
    connect(this, &QComboBox::currentIndexChanged, this,
            [this](int index) { setToolTip(itemData(index, Qt::ToolTipRole).toString()); });
}

void PortList::WatchDevices(const QString& root) {
    if (!devices_.directories().isEmpty()) devices_.removePaths(devices_.directories());
    root_ = root;
    devices_.addPath(root_);
    FindDevices();
}

void PortList::FindDevices() {
    // The by-id folder comes and goes with the first adapter and the last.
    if (QFile::exists(root_ + kById) && !devices_.directories().contains(root_ + kById)) {
        devices_.addPath(root_ + kById);
    }
    std::vector<std::string> now = SerialDevices(QFile::encodeName(root_).toStdString());
    for (int i = count() - 1; i >= 0; --i) {
        const auto* device = std::get_if<DevicePort>(&ports_[static_cast<std::size_t>(i)]);
        if (found_[static_cast<std::size_t>(i)] && device &&
            std::find(now.begin(), now.end(), device->path) == now.end()) {
            removeItem(i);
            ports_.erase(ports_.begin() + i);
            found_.erase(found_.begin() + i);
        }
    }
    // In order among the devices found, before the port named on the command line.
    for (std::string& device : now) {
        const QString text = QFile::decodeName(device.c_str());
        if (findText(text) >= 0) continue;
        int at = kNumberedPorts;
        while (at < count() && found_[static_cast<std::size_t>(at)] && itemText(at) < text) ++at;
        InsertPort(at, text, DevicePort{std::move(device)}, true);
    }
}

int PortList::AddPort(const QString& text, PortChoice port) {
    if (int index = findText(text); index >= 0) {
        // Named on the command line: it stays, there or not.
        found_[static_cast<std::size_t>(index)] = false;
        return index;
    }
    InsertPort(count(), text, std::move(port), false);
    return count() - 1;
}

void PortList::InsertPort(int at, const QString& text, PortChoice port, bool found) {
    insertItem(at, text);
    setItemData(at, text, Qt::ToolTipRole);
    ports_.insert(ports_.begin() + at, std::move(port));
    found_.insert(found_.begin() + at, found);
    if (IsVirtual(at)) setItemData(at, Italic(font()), Qt::FontRole);
    // The drop-down is narrow; its list is wide enough for the longest path.
    view()->setMinimumWidth(view()->sizeHintForColumn(0));
}

const PortChoice& PortList::Chosen() const {
    return ports_.at(static_cast<std::size_t>(currentIndex()));
}

QString PortList::ClosedText(int index) const {
    return ShortName(itemText(index));
}

QString PortList::ShownText(int index, const QFontMetrics& metrics, int width) const {
    const QString text = ClosedText(index);
    if (metrics.horizontalAdvance(text) <= width) return text;
    // The shortest end that is this item's alone, and all of a number it ends in.
    auto shared = [&](const QString& end) {
        for (int other = 0; other < count(); ++other) {
            if (other != index && ClosedText(other).endsWith(end)) return true;
        }
        return false;
    };
    qsizetype tail = 1;
    while (tail < text.size() && shared(text.right(tail))) ++tail;
    while (tail < text.size() && text.at(text.size() - tail - 1).isDigit()) ++tail;
    if (tail >= text.size()) return text;
    const QString end = QChar(0x2026) + text.right(tail);
    qsizetype head = 0;
    while (head + tail + 1 < text.size() &&
           metrics.horizontalAdvance(text.left(head + 1) + end) <= width) {
        ++head;
    }
    return text.left(head) + end;
}

bool PortList::IsVirtual(int index) const {
    const PortChoice& port = ports_.at(static_cast<std::size_t>(index));
    return std::holds_alternative<PtyPort>(port) || std::holds_alternative<TcpListen>(port);
}

QRect PortList::TextRect() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // All the room from the frame to the arrow's mark, which sits in the middle of its part:
    // the field's own margins would leave too little for a device's name.
    const QRect arrow =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
    QRect text =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    text.setLeft(std::min(text.left(), kFrame));
    text.setRight(arrow.center().x() - kArrowMark);
    return text;
}

QString PortList::ShownText(int index) const {
    return ShownText(index, QFontMetrics(IsVirtual(index) ? Italic(font()) : font()),
                     TextRect().width());
}

void PortList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText.clear();
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0) return;
    if (IsVirtual(currentIndex())) painter.setFont(Italic(font()));
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    painter.drawText(TextRect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText(currentIndex()));
}

}  // namespace zqk
