#include "control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "unix_socket.hpp"

namespace zqk {

namespace {

using Clock = std::chrono::steady_clock;

// Removes a socket that a dead run left at path; anything else there is refused.
void ClearStaleSocket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    const std::string subject = "control socket " + path + ": ";
    if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error(subject + "exists and is not a socket; not replacing it");
    }
    const int fd = ConnectUnix(path);
    if (fd >= 0 || errno == EAGAIN) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(subject + "a running simulator is using it");
    }
    if (errno != ECONNREFUSED) {
        throw std::runtime_error(subject +
                                 "cannot tell whether it is in use: " + std::strerror(errno));
    }
    ::unlink(path.c_str());
}

// One connected client.
struct Client {
    explicit Client(int socket) : fd(socket) {}

    int fd;
    // What has come of the current line.
    std::string line;
    // Inside a line too long to take, up to its end.
    bool skipping = false;
    // Replies the client has not taken yet.
    std::string unsent;
    // It sends no more: closed once its replies are out.
    bool ended = false;
};

// The serving thread: one poll over the listener and every client.
class Server {
  public:
    Server(const std::string& path, int listener, const Canceller& canceller,
           ControlSocket::Handler handle, ControlSocket::Notice notice)
        : subject_("control socket " + path + ": "),
          listener_(listener),
          canceller_(canceller),
          handle_(std::move(handle)),
          notice_(std::move(notice)) {}

    void Run() {
        for (;;) {
            const bool paused = Clock::now() < acceptPausedUntil_;
            // A negative descriptor is left out of the poll.
            std::vector<pollfd> fds = {{paused ? -1 : listener_, POLLIN, 0}};
            for (const Client& c : clients_) {
                const short events = (c.ended ? 0 : POLLIN) | (c.unsent.empty() ? 0 : POLLOUT);
                fds.push_back({c.fd, events, 0});
            }
            const int timeoutMs =
                paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                              acceptPausedUntil_ - Clock::now())
                                              .count())
                       : -1;
            if (canceller_.Poll(fds, timeoutMs) == Canceller::Result::Cancelled) break;
            std::vector<Client> staying;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                if (!fds[i + 1].revents || Serve(clients_[i], fds[i + 1].revents)) {
                    staying.push_back(std::move(clients_[i]));
                } else {
                    Leave(clients_[i]);
                }
            }
            clients_ = std::move(staying);
            if (fds[0].revents & POLLIN) Accept();
        }
        for (Client& c : clients_) {
            Flush(c);
            ::close(c.fd);
        }
    }

  private:
    // Reads what the client sent, answers it and hands over what it will take; false when the
    // client is done with or has to go.
    bool Serve(Client& c, short events) {
        if (!c.ended && (events & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n == 0) c.ended = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) TakeLines(c, std::string_view(buf, static_cast<std::size_t>(n)));
        }
        if (!Flush(c)) return false;
        if (c.unsent.size() > ControlSocket::kMaxUnread) {
            notice_(subject_ + "dropped a client that left more than " +
                    std::to_string(ControlSocket::kMaxUnread >> 20) + " MiB of replies unread");
            return false;
        }
        return !(c.ended && c.unsent.empty());
    }

    void TakeLines(Client& c, std::string_view bytes) {
        for (char byte : bytes) {
            if (byte != '\n') {
                if (!c.skipping) c.line += byte;
                if (c.line.size() > ControlSocket::kMaxLine) {
                    c.unsent += "error the line is longer than " +
                                std::to_string(ControlSocket::kMaxLine) + " bytes\n";
                    c.line.clear();
                    c.skipping = true;
                }
                continue;
            }
            if (!c.skipping) c.unsent += handle_(c.line) + "\n";
            c.line.clear();
            c.skipping = false;
        }
    }

    // Hands the client as much of its replies as it takes without waiting; false when it is gone.
    static bool Flush(Client& c) {
        while (!c.unsent.empty()) {
            const ssize_t n =
                ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
            c.unsent.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    void Leave(Client& c) {
        ::close(c.fd);
        // A descriptor and a place are free again: take the next client now, and say it when
        // there is no room again.
        acceptPausedUntil_ = {};
        saidFull_ = saidNoDescriptors_ = false;
    }

    void Accept() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listener stays readable: polling it now would spin.
                acceptPausedUntil_ = Clock::now() + ControlSocket::kAcceptRetry;
                if (!std::exchange(saidNoDescriptors_, true)) {
                    notice_(subject_ + "out of file descriptors (" + std::strerror(errno) +
                            "); new clients wait until one leaves");
                }
            }
            return;
        }
        if (clients_.size() >= ControlSocket::kMaxClients) {
            const std::string refusal = "error too many control clients at once (" +
                                        std::to_string(ControlSocket::kMaxClients) +
                                        "); try again later\n";
            [[maybe_unused]] auto sent =
                ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // What it sent already is read first: closing on unread bytes would reset the
            // connection, and the refusal could be lost to the client's error.
            char ignored[4096];
            for (int i = 0; i < 16 && ::recv(fd, ignored, sizeof ignored, MSG_DONTWAIT) > 0; ++i) {
            }
            ::close(fd);
            if (!std::exchange(saidFull_, true)) {
                notice_(subject_ + std::to_string(ControlSocket::kMaxClients) +
                        " clients at once; refusing more until one leaves");
            }
            return;
        }
        clients_.emplace_back(fd);
    }

    const std::string subject_;
    const int listener_;
    const Canceller& canceller_;
    ControlSocket::Handler handle_;
    ControlSocket::Notice notice_;
    std::vector<Client> clients_;
    Clock::time_point acceptPausedUntil_{};
    bool saidFull_ = false;
    bool saidNoDescriptors_ = false;
};

}  // namespace

ControlSocket::ControlSocket(const std::string& path) : path_(path) {
    sockaddr_un addr = UnixAddress(path);
    ClearStaleSocket(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0)
        throw std::runtime_error("control socket " + path + ": " + std::strerror(errno));
    // The mask makes the socket 0600 from its first moment, before anyone can connect.
    mode_t old = umask(0177);
    int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    umask(old);
    struct stat st {};
    if (bound != 0 || ::listen(listener_, 16) != 0 || ::lstat(path.c_str(), &st) != 0) {
        err = bound != 0 ? err : errno;
        ::close(listener_);
        if (bound == 0) ::unlink(path.c_str());
        throw std::runtime_error("control socket " + path + ": " + std::strerror(err));
    }
    made_ = {st.st_dev, st.st_ino};
}

ControlSocket::~ControlSocket() {
    canceller_.Cancel();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    // Only our own: a later run may have put its socket at the path since ours was removed.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == made_) {
        ::unlink(path_.c_str());
    }
}

void ControlSocket::Start(Handler handle, Notice notice) {
    thread_ = std::thread([server = Server(path_, listener_, canceller_, std::move(handle),
                                           std::move(notice))]() mutable { server.Run(); });
}

}  // namespace zqk
