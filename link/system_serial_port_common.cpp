#include "system_serial_port.hpp"

// What SystemSerialPort does alike on every system; the device is in
// system_serial_port_posix.cpp and system_serial_port_windows.cpp.

namespace zqk {

void SystemSerialPort::Fail(LinkError::Kind kind, SerialDevice::ErrorCode code) {
    if (LineLost() && kind != LinkError::Kind::Lost) return;
    failure_ =
        SerialDevice::Failure(kind, name_ == device_ ? name_ : name_ + " (" + device_ + ")", code);
}

void SystemSerialPort::WarnSettingsNotTaken(int baud, int bits, char parity, int stop) {
    warning_ =
        LinkError{LinkError::Kind::Settings, device_, 0,
                  std::to_string(baud) + " baud, " + std::to_string(bits) + " bits, parity " +
                      parity + ", " + std::to_string(stop) + " stop bits"};
}

}  // namespace zqk
