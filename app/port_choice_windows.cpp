/*
 * Makes the pseudo-terminal object but never a link over it: OpenPseudoTerminal fills an empty
 * pty, then returns null, which callers must check for.
 */
#include "port_choice.hpp"

namespace zqk {

std::unique_ptr<PseudoTerminal> MakePseudoTerminal(const std::string& link) {
    return std::make_unique<PseudoTerminal>(link);
}

std::unique_ptr<T_zqk_3907> OpenPseudoTerminal(const PtyPort& port,
                                               std::unique_ptr<PseudoTerminal>& pty, HostObserver,
                                               bool) {
    if (!pty) pty = MakePseudoTerminal(port.link);
    return nullptr;
}

}  // namespace zqk
