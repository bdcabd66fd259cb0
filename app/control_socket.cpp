/*
 * Runs a line protocol over a Unix domain socket, server and one-shot client both. The constructor
 * claims the path, binds and listens, then starts one thread that polls the listener and the
 * clients, cuts their bytes into lines and writes back the handler's reply to each. The client
 * side sends one command line, reads until the server closes and turns the last reply line into an
 * exit status. The destructor stops the thread before it closes the listener and removes the path.
 */
#include "control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "serial_port.hpp"

namespace zqk {

namespace {

sockaddr_un Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, as the terminating NUL needs a byte: with Linux's 108-byte
    // sun_path, 107 characters is the longest path.
    if (path.size() >= sizeof addr.sun_path) {
        throw std::runtime_error("control socket " + path + ": the path is too long");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Returns a connected descriptor that the caller must close, or -1 with errno telling why; a path
// too long throws instead.
int Connect(const std::string& path) {
    sockaddr_un addr = Address(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Kept across close, which may overwrite errno; RunControlClient prints it.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// Removes a socket that a dead run left at path; anything else there is refused.
void ClearStaleSocket(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at path is refused below, even one to a
    // socket.
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error("control socket " + path +
                                 ": exists and is not a socket; not replacing it");
    }
    // A connection that succeeds proves a listener is there, so the path must not be unlinked.
    if (int fd = Connect(path); fd >= 0) {
        ::close(fd);
        throw std::runtime_error("control socket " + path + ": a running simulator is using it");
    }
    ::unlink(path.c_str());
}

// One connected client and what it has sent of its current line.
struct Client {
    std::string pending;
    bool skipping = false;
};

// Loops because send may take only part of the text. A failure ends it silently, and MSG_NOSIGNAL
// turns a vanished peer into an error return rather than SIGPIPE.
void SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ControlSocket::ControlSocket(const std::string& path, Handler handle)
    : path_(path), handle_(std::move(handle)) {
    sockaddr_un addr = Address(path);
    ClearStaleSocket(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mask makes the socket 0600 from its first moment, before anyone can connect.
    mode_t old = umask(0177);
    int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before later calls can change errno; a failed listen is read afresh below.
    int err = errno;
    umask(old);
    if (bound != 0 || ::listen(listener_, 8) != 0) {
        err = bound != 0 ? err : errno;
        ::close(listener_);
        throw std::runtime_error("control socket " + path + ": " + std::strerror(err));
    }
    // Last, so that the thread finds the listener ready and no throw above leaves it running.
    thread_ = std::thread(&ControlSocket::Serve, this);
}

ControlSocket::~ControlSocket() {
    canceller_.Cancel();
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
}

void ControlSocket::Serve() {
    std::map<int, Client> clients;
    for (;;) {
        // Rebuilt each pass: entry 0 is the listener, the clients follow from 1.
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        for (const auto& [fd, client] : clients) fds.push_back({fd, POLLIN, 0});
        auto waited = canceller_.Poll(fds, -1);
        if (waited == Canceller::Result::Cancelled) break;
        if (waited != Canceller::Result::Ready) continue;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Not in fds until the next pass. Accepting before the loop below closes anything
            // keeps the new descriptor from reusing a number still listed there.
            if (fd >= 0) clients[fd] = {};
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const int fd = fds[i].fd;
            Client& client = clients[fd];
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Closed or failed: an unfinished line is dropped unanswered.
            if (n <= 0) {
                ::close(fd);
                clients.erase(fd);
                continue;
            }
            // One read may hold part of a line or several: "ge" then "t\nget\n" gives two calls
            // with "get", as pending carries over.
            for (ssize_t k = 0; k < n; ++k) {
                if (buf[k] != '\n') {
                    if (!client.skipping) client.pending += buf[k];
                    // With kMaxLine at 65536, byte 65537 draws the error, once, since skipping
                    // stops pending from growing until the newline.
                    if (client.pending.size() > kMaxLine) {
                        SendAll(fd, "error the line is longer than " + std::to_string(kMaxLine) +
                                        " bytes\n");
                        client.pending.clear();
                        client.skipping = true;
                    }
                    continue;
                }
                if (!client.skipping) SendAll(fd, handle_(client.pending) + "\n");
                client.pending.clear();
                client.skipping = false;
            }
        }
    }
    for (const auto& [fd, client] : clients) ::close(fd);
}

// Returns 0 when the last reply line starts with "ok", 1 when it does not or the connection fails,
// 2 on wrong usage.
int RunControlClient(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
    if (args.size() < 2) {
        std::fputs("zqk3907-sim: usage: zqk3907-sim ctl SOCKET COMMAND...\n", err);
        return 2;
    }
    const std::string path(args[0]);
    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + std::string(args[i]);
    int fd = -1;
    try {
        fd = Connect(path);
    } catch (const std::exception& e) {
        std::fprintf(err, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    if (fd < 0) {
        std::fprintf(err, "zqk3907-sim: control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    SendAll(fd, line + "\n");
    // Our end closed for writing: the server answers the one line, then closes too.
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::fputs(reply.c_str(), out);
    // Starts before the final newline: in "a=1\nok\n" the search from index 5 finds 3, so "ok" is
    // compared at 4. A one-line or empty reply finds none and is compared from 0; empty gives 1.
    auto lastLine = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    return reply.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 2, "ok") == 0 ? 0 : 1;
}

}  // namespace zqk
