/*
 * Holds the port range and option texts for POSIX systems.
 */
#include "system_ports.hpp"

namespace zqk {

// The values follow the field order of SystemPorts; the header's extern gives this constexpr
// object external linkage.
constexpr SystemPorts kSystemPorts = {
    9,
    "serve COMn, that is /dev/ttyS(N-1); N from 1 to 9",
    "a port number from 1 to 9",
    "serve any serial device, such as /dev/ttyUSB0 or a symlink to one",
    "serve a new pseudo-terminal; with LINK, make a symlink to it there",
    "",
};

}  // namespace zqk
