#include "port_choice.hpp"

#include "host_side.hpp"

namespace zqk {

std::unique_ptr<PseudoTerminal> MakePseudoTerminal(const std::string& link) {
    auto pty = std::make_unique<PseudoTerminal>(link);
    // Host programs find a serial port there from now on, served or not.
    pty->Side();
    return pty;
}

std::unique_ptr<SerialPort> OpenPseudoTerminal(const PtyPort& port,
                                               std::unique_ptr<PseudoTerminal>& pty) {
    if (!pty) pty = MakePseudoTerminal(port.link);
    return T_zqk_3907::SystemPort(pty->DupMaster(), pty->SlaveName());
}

}  // namespace zqk
