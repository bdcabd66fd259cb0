#include "pty.hpp"

#include "link_error.hpp"

namespace zqk {

struct PseudoTerminal::Impl {};

PseudoTerminal::PseudoTerminal(const std::string&) {
    // No system call failed here, so the error number is 0.
    throw LinkFailure({LinkError::Kind::Pty, "make a pseudo-terminal", 0,
                       "Windows has none; serve one port of a virtual null-modem pair instead"});
}

PseudoTerminal::~PseudoTerminal() = default;

// Never reached: no pseudo-terminal is ever made.
const std::string& PseudoTerminal::HostPath() const {
    static const std::string none;
    return none;
}

// Never reached either: there is no pseudo-terminal to serve.
std::unique_ptr<SerialPort> ServeHostSide(PseudoTerminal&, std::unique_ptr<SerialPort> port,
                                          HostObserver, bool) {
    return port;
}

}  // namespace zqk
