/*
 * Opens a serial link over a pseudo-terminal that outlives it: the caller keeps pty, so an open
 * that finds it filled uses the same terminal again and ignores port.link.
 */
#include "port_choice.hpp"

#include "host_side.hpp"
#include "pty_line.hpp"

namespace zqk {

std::unique_ptr<PseudoTerminal> MakePseudoTerminal(const std::string& link) {
    auto pty = std::make_unique<PseudoTerminal>(link);
    // Host programs find a serial port there from now on, served or not.
    pty->Side();
    return pty;
}

std::unique_ptr<T_zqk_3907> OpenPseudoTerminal(const PtyPort& port,
                                               std::unique_ptr<PseudoTerminal>& pty,
                                               HostObserver observer, bool lenientLine) {
    if (!pty) pty = MakePseudoTerminal(port.link);
    auto link = T_zqk_3907::Create(pty->DupMaster(), pty->SlaveName());
    if (link->Opened()) {
        // The link's first port moves into the PtyLinePort that replaces it. A link that failed to
        // open is returned unwrapped, so callers must ask Opened().
        link->Serial = std::make_unique<PtyLinePort>(*pty, std::move(link->Serial),
                                                     std::move(observer), lenientLine);
    }
    return link;
}

}  // namespace zqk
