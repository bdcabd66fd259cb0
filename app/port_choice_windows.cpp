/*
 * Answers the pseudo-terminal calls on Windows: opening constructs the terminal if the caller
 * holds none, and yields null instead of a port.
 */
#include "port_choice.hpp"

namespace zqk {

std::unique_ptr<PseudoTerminal> MakePseudoTerminal(const std::string& link) {
    return std::make_unique<PseudoTerminal>(link);
}

// MakePseudoTerminal throws: Windows has none.
std::unique_ptr<SerialPort> OpenPseudoTerminal(const PtyPort& port,
                                               std::unique_ptr<PseudoTerminal>& pty) {
    if (!pty) pty = MakePseudoTerminal(port.link);
    return nullptr;
}

}  // namespace zqk
