#pragma once

#include <QComboBox>
#include <QFileSystemWatcher>
#include <QString>

#include <vector>

#include "port_choice.hpp"

namespace zqk {

// The drop-down of ports: COM1 to COM9, the serial devices found (those plugged in later among
// them, those unplugged gone), and the port named on the command line. It is narrow, so the
// closed list shows a port's own short name (the file's, with its folder's where the file is
// only a number, as pts/3 is), cut in its middle where it does not fit but always with the end
// that tells it from the other ports, and a virtual port (a pseudo-terminal, a TCP port) in
// italics; the open list and the tooltip show all of the path.
class PortList final : public QComboBox {
    Q_OBJECT
  public:
    explicit PortList(QWidget* parent);

    // Adds a port unless one with this text is listed; returns its index.
    int AddPort(const QString& text, PortChoice port);
    const PortChoice& Chosen() const;
    // What the closed list shows for an item, before it is cut to the width.
    QString ClosedText(int index) const;
    // What the closed list shows for an item in this width: its closed text, or, where that
    // does not fit, as much of its start as does, an ellipsis, and the end that no other
    // item's closed text ends with.
    QString ShownText(int index, const QFontMetrics& metrics, int width) const;
    // What the closed list shows for an item, in its own font and width.
    QString ShownText(int index) const;
    // Whether the item is a port made by this program rather than a serial device.
    bool IsVirtual(int index) const;
    // Where the serial devices are looked for (and watched): /dev unless a test says otherwise.
    void WatchDevices(const QString& root);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Lists the serial devices that are there now, and only those.
    void FindDevices();
    // Where the closed list draws its text.
    QRect TextRect() const;
    void InsertPort(int at, const QString& text, PortChoice port, bool found);

    std::vector<PortChoice> ports_;
    // Which items are serial devices found, rather than named on the command line.
    std::vector<bool> found_;
    QString root_ = QStringLiteral("/dev");
    QFileSystemWatcher devices_;
};

}  // namespace zqk
