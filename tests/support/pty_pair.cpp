#include "pty_pair.hpp"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace zqk::test {

PtyPair::Fds PtyPair::Open() {
    Fds fds{-1, -1, {}};
    if (openpty(&fds.master, &fds.slave, nullptr, nullptr, nullptr) < 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    // A simulator the test starts must not inherit them, or closing them here would not end its
    // line.
    fcntl(fds.master, F_SETFD, FD_CLOEXEC);
    fcntl(fds.slave, F_SETFD, FD_CLOEXEC);
    // As a host end opened by path: a write the line never takes fails instead of hanging.
    fcntl(fds.master, F_SETFL, fcntl(fds.master, F_GETFL) | O_NONBLOCK);
    char name[128];
    if (int error = ptsname_r(fds.master, name, sizeof name); error != 0) {
        ::close(fds.master);
        ::close(fds.slave);
        throw std::system_error(error, std::generic_category(), "ptsname");
    }
    fds.slavePath = name;
    return fds;
}

}  // namespace zqk::test
