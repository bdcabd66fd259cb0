#pragma once

// The serial port of the system the program runs on, under one name.
#ifdef _WIN32
#include "serial_port_windows.hpp"
namespace zqk {
using SystemSerialPort = Win32SerialPort;
}
#else
#include "serial_port.hpp"
namespace zqk {
using SystemSerialPort = TermiosPort;
}
#endif
