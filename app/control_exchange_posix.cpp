#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "control_exchange.hpp"
#include "unix_socket.hpp"

namespace zqk {

namespace {

// Waits until fd is ready for events; false when the deadline passes first.
bool WaitUntil(int fd, short events, ControlClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - ControlClock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the next call on fd says what is wrong
    }
}

}  // namespace

int Exchange(const std::string& path, std::string line, ControlClock::time_point deadline,
             std::string& reply) {
    int fd = -1;
    // A full queue is a server that does not accept: try again until the deadline.
    while ((fd = ConnectUnix(path)) < 0 && errno == EAGAIN) {
        if (ControlClock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return errno;
    int result = 0;
    while (result == 0 && !line.empty()) {
        if (!WaitUntil(fd, POLLOUT, deadline)) {
            result = ETIMEDOUT;
            break;
        }
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n > 0) line.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) result = errno;
    }
    // Our end closed for writing: the server answers the one line, then closes too. A server
    // that turns us away closes at once, and what it said is read all the same.
    if (result == EPIPE || result == ECONNRESET) {
        result = 0;
    } else if (result == 0) {
        ::shutdown(fd, SHUT_WR);
    }
    while (result == 0) {
        if (!WaitUntil(fd, POLLIN, deadline)) {
            result = ETIMEDOUT;
            break;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) result = errno;
    }
    ::close(fd);
    // A whole reply stands, however the connection ended after it.
    if (result == ECONNRESET && !reply.empty() && reply.back() == '\n') result = 0;
    return result;
}

}  // namespace zqk
