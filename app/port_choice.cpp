#include "port_choice.hpp"

#include "line_stack.hpp"
#include "overloaded.hpp"
#include "rfc2217_port.hpp"
#include "tcp_port.hpp"

namespace zqk {

OpenedPort OpenPort(const PortChoice& choice, bool pace, std::unique_ptr<PseudoTerminal>& pty,
                    LineFaults& faults, HostObserver observer, bool lenientLine) {
    std::unique_ptr<SerialPort> port;
    std::string name;
    LineLayers layers;
    std::visit(Overloaded{
                   [&](const ComPort& com) {
                       port = T_zqk_3907::SystemPort(com.number);
                       name = "COM" + std::to_string(com.number);
                   },
                   [&](const DevicePort& device) {
                       port = T_zqk_3907::SystemPort(device.path);
                       name = device.path;
                   },
                   [&](const PtyPort& virtualPort) {
                       port = OpenPseudoTerminal(virtualPort, pty);
                       name = port->Device();
                       layers.pty = pty.get();
                       layers.observer = std::move(observer);
                       layers.lenientLine = lenientLine;
                   },
                   [&](const TcpListen& tcp) {
                       if (tcp.rfc2217) {
                           port = std::make_unique<Rfc2217Port>(tcp.host, tcp.port, tcp.idleLimit,
                                                                observer, lenientLine);
                       } else {
                           port = std::make_unique<TcpPort>(tcp.host, tcp.port, tcp.idleLimit,
                                                            observer);
                       }
                       name = port->Device();
                   },
               },
               choice);
    if (!port->IsOpen()) throw LinkFailure(*port->Failure());
    // A real serial port keeps its own pace; the others get the line's.
    layers.pace = pace && (std::holds_alternative<PtyPort>(choice) ||
                           std::holds_alternative<TcpListen>(choice));
    OpenedPort opened;
    opened.link = StackLine(std::move(port), std::move(name), std::move(layers), faults);
    opened.name = opened.link->Device();
    return opened;
}

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace zqk
