#pragma once

#include <QComboBox>
#include <QFileSystemWatcher>
#include <QString>

#include <vector>

#include "port_choice.hpp"

namespace zqk {

// The drop-down of ports: COM1 to COM9, the serial devices found (and those plugged in later),
// and the port named on the command line. It is narrow, so the closed list shows the end of a
// long path; the open list and the tooltip show all of it.
class PortList final : public QComboBox {
    Q_OBJECT
  public:
    explicit PortList(QWidget* parent);

    // Adds a port unless one with this text is listed; returns its index.
    int AddPort(const QString& text, PortChoice port);
    const PortChoice& Chosen() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // Lists the serial devices that are there now.
    void FindDevices();

    std::vector<PortChoice> ports_;
    QFileSystemWatcher devices_;
};

}  // namespace zqk
