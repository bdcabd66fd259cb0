#include "system_ports.hpp"

namespace zqk {

// Windows numbers its COM ports up to 256; above COM9 they are opened as \\.\COMn.
constexpr SystemPorts kSystemPorts = {
    256,
    "serve COMn; N from 1 to 256",
    "a port number from 1 to 256",
    "serve any serial device by its path, such as \\\\.\\COM12",
    "Linux only: Windows has no pseudo-terminals",
    "Windows has no pseudo-terminals: serve one port of a virtual null-modem pair "
    "(--port N) and point the host at the other, or use --tcp",
};

}  // namespace zqk
