#include "control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "event_loop.hpp"
#include "unix_socket.hpp"

namespace zqk {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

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
    Client(asio::io_context& io, int fd) : socket(io, fd) {}

    Descriptor socket;
    // What has come of the current line.
    std::string line;
    // Inside a line too long to take, up to its end.
    bool skipping = false;
    // Replies the client has not taken yet.
    std::string unsent;
    // It sends no more: closed once its replies are out.
    bool ended = false;
    // Its waits on the loop, and whether it is to go once they are over.
    bool reading = false;
    bool writing = false;
    bool going = false;
};

}  // namespace

// Serves on the process's event loop: the listener and every client waited on there.
struct ControlSocket::Serving {
    Serving(const std::string& path, int listener, Handler handle, Notice notice)
        : subject_("control socket " + path + ": "),
          listener_(loop_.Context(), listener),
          retry_(loop_.Context()),
          handle_(std::move(handle)),
          notice_(std::move(notice)) {}

    ~Serving() {
        loop_.Finish([this] {
            // The listener is the socket's, closed by it.
            listener_.release();
            retry_.cancel();
            for (Client& c : clients_) Flush(c);
            clients_.clear();
        });
    }

    void Start() {
        loop_.Post([this] { Listen(); });
    }

  private:
    void Listen() {
        const auto now = Clock::now();
        if (now < acceptPausedUntil_) {
            // The listener stays readable: waiting on it now would spin.
            pausing_ = true;
            retry_.expires_after(acceptPausedUntil_ - now);
            retry_.async_wait(loop_.Bind([this](boost::system::error_code) {
                pausing_ = false;
                Listen();
            }));
            return;
        }
        listener_.async_wait(Descriptor::wait_read,
                             loop_.Bind([this](boost::system::error_code ec) {
                                 if (ec) return;
                                 Accept();
                                 Listen();
                             }));
    }

    // Waits for what the client sends and for room for its replies; a client done with or to
    // go leaves once no wait of its is left.
    void Arm(std::list<Client>::iterator it) {
        Client& c = *it;
        if (!c.going && !c.ended && !c.reading) {
            c.reading = true;
            c.socket.async_wait(Descriptor::wait_read,
                                loop_.Bind([this, it](boost::system::error_code ec) {
                                    it->reading = false;
                                    if (ec) {
                                        Go(*it);
                                    } else if (!Serve(*it)) {
                                        Go(*it);
                                    }
                                    Arm(it);
                                }));
        }
        if (!c.going && !c.unsent.empty() && !c.writing) {
            c.writing = true;
            c.socket.async_wait(Descriptor::wait_write,
                                loop_.Bind([this, it](boost::system::error_code ec) {
                                    it->writing = false;
                                    if (ec || !Flush(*it) || (it->ended && it->unsent.empty())) {
                                        Go(*it);
                                    }
                                    Arm(it);
                                }));
        }
        if (!c.reading && !c.writing) {
            if (!c.going) Go(c);
            clients_.erase(it);
        }
    }

    // Reads what the client sent, answers it and hands over what it will take; false when the
    // client is done with or has to go.
    bool Serve(Client& c) {
        char buf[4096];
        const ssize_t n = ::recv(c.socket.native_handle(), buf, sizeof buf, 0);
        if (n == 0) c.ended = true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) TakeLines(c, std::string_view(buf, static_cast<std::size_t>(n)));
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
            const ssize_t n = ::send(c.socket.native_handle(), c.unsent.data(), c.unsent.size(),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
            c.unsent.erase(0, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The client leaves: its waits end at once, and it is closed as the last is over.
    void Go(Client& c) {
        c.going = true;
        boost::system::error_code ignored;
        c.socket.cancel(ignored);
        // A descriptor and a place are free again: take the next client now, and say it when
        // there is no room again.
        acceptPausedUntil_ = {};
        if (pausing_) retry_.cancel();
        saidFull_ = saidNoDescriptors_ = false;
    }

    std::size_t Served() const {
        return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(),
                                                      [](const Client& c) { return !c.going; }));
    }

    // Serves what the clients sent before this one came, as their waits would: one that left
    // meanwhile makes room for it.
    void TakeReady() {
        std::vector<pollfd> fds;
        for (Client& c : clients_) {
            fds.push_back({c.going || c.ended ? -1 : c.socket.native_handle(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 0) <= 0) return;
        auto fd = fds.begin();
        for (auto it = clients_.begin(); it != clients_.end(); ++fd) {
            const auto client = it++;
            if (fd->revents == 0) continue;
            if (!Serve(*client)) Go(*client);
            Arm(client);
        }
    }

    void Accept() {
        const int fd =
            ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntil_ = Clock::now() + ControlSocket::kAcceptRetry;
                if (!std::exchange(saidNoDescriptors_, true)) {
                    notice_(subject_ + "out of file descriptors (" + std::strerror(errno) +
                            "); new clients wait until one leaves");
                }
            }
            return;
        }
        if (Served() >= ControlSocket::kMaxClients) TakeReady();
        if (Served() >= ControlSocket::kMaxClients) {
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
        try {
            clients_.emplace_back(loop_.Context(), fd);
        } catch (...) {
            // No room to wait on it: as a client that did not get in.
            ::close(fd);
            return;
        }
        Arm(std::prev(clients_.end()));
    }

    LoopShare loop_;
    const std::string subject_;
    Descriptor listener_;
    asio::steady_timer retry_;
    Handler handle_;
    Notice notice_;
    std::list<Client> clients_;
    Clock::time_point acceptPausedUntil_{};
    bool pausing_ = false;
    bool saidFull_ = false;
    bool saidNoDescriptors_ = false;
};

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
    serving_.reset();
    ::close(listener_);
    // Only our own: a later run may have put its socket at the path since ours was removed.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == made_) {
        ::unlink(path_.c_str());
    }
}

void ControlSocket::Start(Handler handle, Notice notice) {
    serving_ = std::make_unique<Serving>(path_, listener_, std::move(handle), std::move(notice));
    serving_->Start();
}

}  // namespace zqk
