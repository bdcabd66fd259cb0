#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zqk::test {

// A host on the simulator's TCP port, on the loopback address.
class TcpHost {
  public:
    explicit TcpHost(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~TcpHost() { ::close(fd_); }
    TcpHost(const TcpHost&) = delete;
    TcpHost& operator=(const TcpHost&) = delete;

    bool Connected() const { return connected_; }
    void Send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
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
    // Everything received so far, without waiting.
    const std::string& Received() {
        char chunk[256];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        return received_;
    }

  private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

}  // namespace zqk::test
