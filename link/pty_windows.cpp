/*
 * Refuses every pseudo-terminal by throwing from its constructor.
 */
#include "pty.hpp"

#include "link_error.hpp"

namespace zqk {

PseudoTerminal::PseudoTerminal(const std::string&) {
    // No system call failed here, so the error number is 0.
    throw LinkFailure({LinkError::Kind::Pty, "make a pseudo-terminal", 0,
                       "Windows has none; serve one port of a virtual null-modem pair instead"});
}

}  // namespace zqk
