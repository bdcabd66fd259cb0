#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host_news.hpp"
#include "line_faults.hpp"
#include "pty.hpp"
#include "zqk_3907.hpp"

namespace zqk {

// COMn, n from 1 to 9: /dev/ttyS(n-1).
struct ComPort {
    int number = 1;
    bool operator==(const ComPort&) const = default;
};
// Any serial device by its path.
struct DevicePort {
    std::string path;
    bool operator==(const DevicePort&) const = default;
};
// A new pseudo-terminal, with a symlink to its slave at link unless that is empty.
struct PtyPort {
    std::string link;
    bool operator==(const PtyPort&) const = default;
};
// The line carried over TCP, listening on host:port (port 0 picks a free one).
struct TcpListen {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // A host that neither sends nor reads for this long is closed; without it, a host stays at
    // will.
    std::optional<std::chrono::milliseconds> idleLimit;
    // Telnet with the COM Port Control Option (RFC 2217) rather than raw bytes.
    bool rfc2217 = false;
    bool operator==(const TcpListen&) const = default;
    // "tcp HOST:PORT" or "rfc2217 HOST:PORT", as the port is named once served.
    std::string Label() const {
        return (rfc2217 ? "rfc2217 " : "tcp ") + host + ":" + std::to_string(port);
    }
};

// The one port a run serves.
using PortChoice = std::variant<ComPort, DevicePort, PtyPort, TcpListen>;

// The chosen port, open and ready to serve, and what to call it ("/dev/pts/3",
// "tcp 127.0.0.1:5000").
struct OpenedPort {
    std::unique_ptr<T_zqk_3907> link;
    std::string name;
};

// A pseudo-terminal at link (none: no symlink), whose side channel serves from now on.
std::unique_ptr<PseudoTerminal> MakePseudoTerminal(const std::string& link);

// The system's port on the master end of the pseudo-terminal for port: the one in pty, made
// first when there is none yet. Throws LinkFailure where the system has none.
std::unique_ptr<SerialPort> OpenPseudoTerminal(const PtyPort& port,
                                               std::unique_ptr<PseudoTerminal>& pty);

// Opens the chosen port and puts its line together (StackLine) with faults, the simulator's
// that is to serve it; with pace, a line without a rate of its own (pseudo-terminal, TCP)
// sends at the instrument's. For a PtyPort the pseudo-terminal in pty is used, made first when
// there is none yet. observer hears of hosts where the port can tell (pseudo-terminal, TCP).
// Throws LinkFailure naming the port and the reason when it cannot be had.
// With lenientLine, a host whose line settings differ gets the bytes untouched.
OpenedPort OpenPort(const PortChoice& choice, bool pace, std::unique_ptr<PseudoTerminal>& pty,
                    LineFaults& faults, HostObserver observer = {}, bool lenientLine = false);

// True for an address that only this machine can reach.
bool IsLoopback(const std::string& host);

}  // namespace zqk
