#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace zqk::test {

// A client of one of the simulator's sockets: a host on its TCP port, or a raw client of its
// control socket for what the ctl command never sends.
class SocketClient {
  public:
    // A host on the loopback address.
    static SocketClient Tcp(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return SocketClient(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    static SocketClient Unix(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        return SocketClient(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    SocketClient(SocketClient&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
    ~SocketClient() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool Connected() const { return connected_; }
    // Hands the descriptor over to the caller, who closes it.
    int Release() { return std::exchange(fd_, -1); }
    void Send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Sends what the socket takes without waiting: the number of bytes (0 while it is full), or
    // -1 once the peer has closed.
    ssize_t TrySend(const std::string& bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n >= 0 || errno == EAGAIN || errno == EINTR ? std::max<ssize_t>(n, 0) : -1;
    }
    // Up to the next LF; empty when the peer closed or nothing came within 10 s.
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (c != '\n') {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0 || ::recv(fd_, &c, 1, 0) != 1) break;
            line += c;
        }
        return line;
    }
    // True once the peer has closed, what it sent first kept for Received; false when it is
    // still open after 10 s.
    bool WaitForClose() {
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 10'000) > 0) {
            char chunk[256];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }
    // Everything received so far, without waiting.
    const std::string& Received() {
        char chunk[256];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return received_;
    }

  private:
    SocketClient(int family, const sockaddr* addr, socklen_t size)
        : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)),
          connected_(::connect(fd_, addr, size) == 0) {}

    int fd_;
    bool connected_;
    std::string received_;
};

}  // namespace zqk::test
