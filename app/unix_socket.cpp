/*
 * Builds Unix socket addresses and connects to them; a path that is too long throws from
 * ConnectUnix too, while system errors come back through errno.
 */
#include "unix_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zqk {

sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The closing zero needs room as well: with Linux's 108 bytes, 107 characters fit and 108
    // throw.
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("control socket " + path + ": the path is too long");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int ConnectUnix(const std::string& path) {
    const sockaddr_un addr = UnixAddress(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // close may change errno, and the caller needs the one from connect.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace zqk
