#pragma once

#include <QComboBox>
#include <QFileSystemWatcher>
#include <QString>

#include <vector>

#include "port_choice.hpp"

namespace zqk {

// The drop-down of ports: COM1 to COM9, the serial devices found (and those plugged in later),
// and the port named on the command line. It is narrow, so the closed list shows a port's own
// short name (the file's, with its folder's where the file is only a number, as pts/3 is),
// and a virtual port (a pseudo-terminal, a TCP port) in italics; the open list and the tooltip
// show all of the path.
class PortList final : public QComboBox {
    Q_OBJECT
  public:
    explicit PortList(QWidget* parent);

    // Adds a port unless one with this text is listed; returns its index.
    int AddPort(const QString& text, PortChoice port);
    const PortChoice& Chosen() const;
    // What the closed list shows for an item, before it is cut to the width.
    QString ClosedText(int index) const;
    // Whether the item is a port made by this program rather than a serial device.
    bool IsVirtual(int index) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Lists the serial devices that are there now.
    void FindDevices();

    std::vector<PortChoice> ports_;
    QFileSystemWatcher devices_;
};

}  // namespace zqk
