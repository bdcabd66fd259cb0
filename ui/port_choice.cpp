/*
 * Opens the one port the options select, settles its display name and, if pacing is asked for,
 * wraps it in a PacedPort.
 */
#include "port_choice.hpp"

#include <stdexcept>

#include "paced_port.hpp"
#include "tcp_port.hpp"

namespace zqk {

ChosenPort OpenChosenPort(const ProgramOptions& options, std::unique_ptr<PseudoTerminal>& pty) {
    ChosenPort chosen;
    if (options.tcp) {
        auto tcp = std::make_unique<TcpPort>(options.tcpHost, options.tcpPort);
        // The address is read before tcp is moved into the link.
        chosen.name = "tcp " + tcp->Address();
        chosen.link = std::make_unique<T_zqk_3907>(std::move(tcp), chosen.name);
    } else if (options.pty) {
        // The caller owns the pseudo-terminal, so a later call reuses it and ptyLink counts only
        // when it is made.
        if (!pty) pty = std::make_unique<PseudoTerminal>(options.ptyLink);
        chosen.link = T_zqk_3907::Create(pty->DupMaster(), pty->SlaveName());
    } else if (options.port) {
        chosen.link = T_zqk_3907::Create(*options.port);
    } else {
        // Reached with no other port chosen, so device must be set.
        chosen.link = T_zqk_3907::Create(*options.device);
    }
    if (!chosen.link->Opened()) throw std::runtime_error(chosen.link->OpenError());
    // Must precede the wrapping below, after which Serial holds a PacedPort instead.
    if (auto* real = dynamic_cast<const BlockSerial*>(chosen.link->Serial.get())) {
        chosen.name = real->Device();
    }
    // A real serial port keeps its own pace; the others get the line's.
    if (options.pace && (options.tcp || options.pty)) {
        chosen.link->Serial =
            std::make_unique<PacedPort>(std::move(chosen.link->Serial), PacedPort::kByteTime9600);
    }
    return chosen;
}

}  // namespace zqk
