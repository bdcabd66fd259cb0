/*
 * Opens whichever kind of port was chosen and returns it behind one link type, so that callers
 * need not know the kind. OpenPort builds the link, checks that it opened, takes its name and only
 * then adds pacing around its serial port.
 */
#include "port_choice.hpp"

#include "overloaded.hpp"
#include "paced_port.hpp"
#include "rfc2217_port.hpp"
#include "tcp_port.hpp"

namespace zqk {

OpenedPort OpenPort(const PortChoice& choice, bool pace, std::unique_ptr<PseudoTerminal>& pty,
                    HostObserver observer, bool lenientLine) {
    OpenedPort opened;
    std::visit(Overloaded{
                   [&](const ComPort& com) { opened.link = T_zqk_3907::Create(com.number); },
                   [&](const DevicePort& device) { opened.link = T_zqk_3907::Create(device.path); },
                   [&](const PtyPort& virtualPort) {
                       opened.link = OpenPseudoTerminal(virtualPort, pty, observer, lenientLine);
                   },
                   [&](const TcpListen& tcp) {
                       std::unique_ptr<SerialPort> port;
                       if (tcp.rfc2217) {
                           port = std::make_unique<Rfc2217Port>(tcp.host, tcp.port, tcp.idleLimit,
                                                                observer, lenientLine);
                       } else {
                           port = std::make_unique<TcpPort>(tcp.host, tcp.port, tcp.idleLimit,
                                                            observer);
                       }
                       // Read before the move below, which leaves port null.
                       const std::string name = port->Device();
                       opened.link = std::make_unique<T_zqk_3907>(std::move(port), name);
                   },
               },
               choice);
    // Failure() is dereferenced only for a link that did not open, and the throw keeps such a link
    // from being named or paced.
    if (!opened.link->Opened()) throw LinkFailure(*opened.link->Serial->Failure());
    opened.name = opened.link->Serial->Device();
    // A real serial port keeps its own pace; the others get the line's.
    const bool rateless =
        std::holds_alternative<PtyPort>(choice) || std::holds_alternative<TcpListen>(choice);
    if (pace && rateless) {
        // PacedPort takes over the original port, and the link then sends through the wrapper. The
        // name was taken from the port itself, before wrapping.
        opened.link->Serial =
            std::make_unique<PacedPort>(std::move(opened.link->Serial), PacedPort::kByteTime9600);
    }
    return opened;
}

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace zqk
