#include "host_command.hpp"

namespace zqk {

// `host` preloads a library into a host program so that a pseudo-terminal passes for a serial
// port: Linux's, as the pseudo-terminal is. On Windows a host program opens a COM port itself.
int RunHostCommand(std::span<const std::string_view>, std::FILE* err) {
    std::fputs(
        "zqk3907-sim: host: not on Windows: it runs host programs on a Linux "
        "pseudo-terminal; here, serve one port of a virtual null-modem pair (--port N) "
        "and point the host program at the other\n",
        err);
    return 2;
}

}  // namespace zqk
