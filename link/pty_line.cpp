#include "pty_line.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zqk {

PtyLinePort::PtyLinePort(PseudoTerminal& pty, std::unique_ptr<SerialPort> inner,
                         HostObserver observer, bool lenient)
    : pty_(pty), observer_(std::move(observer)), inner_(std::move(inner)), line_(lenient) {
    {
        std::lock_guard lock(mu_);
        // A host that opened the port before it was served is there already; it is told once
        // the port is served, after the port's own opening.
        for (bool here : pty_.TakeHostChanges()) {
            if (!here) ++session_;
        }
        // Where the system cannot tell, a host is taken to be there: what is sent goes out.
        hostHere_ = pty_.HostPresent();
        hereUntold_ = hostHere_ && pty_.WatchFd() >= 0;
    }
    Announce();
    if (pty_.WatchFd() < 0 && !warning_) {
        warning_ = LinkError{LinkError::Kind::Watch, pty_.HostPath(), pty_.WatchError(), {}};
    }
    side_ = std::thread(&PtyLinePort::ServeSide, this);
}

PtyLinePort::~PtyLinePort() {
    stopSide_.Cancel();
    if (side_.joinable()) side_.join();
    // Gone from the directory first: a host that looks again finds the lines off.
    Unannounce();
    for (Client& client : clients_) ::close(client.fd);
}

void PtyLinePort::Tell(const HostNews& news) const {
    if (observer_) observer_(news);
}

void PtyLinePort::TakeHostChangesLocked() {
    if (std::exchange(hereUntold_, false)) Tell({HostNews::Kind::Attached});
    for (bool here : pty_.TakeHostChanges()) {
        hostHere_ = here;
        // A port that is opened raises RTS and DTR; a fresh host starts with them on.
        rts_ = dtr_ = true;
        line_.Reset();
        received_.clear();
        // What the last host left unfinished is not the next one's: a new line starts.
        if (!here) ++session_;
        Tell({here ? HostNews::Kind::Attached : HostNews::Kind::Detached});
    }
    rtsChanged_.notify_all();
}

void PtyLinePort::TellMismatchLocked() {
    if (auto line = line_.TakeMismatch()) Tell({HostNews::Kind::Mismatch, *line});
}

std::uint64_t PtyLinePort::Session() const {
    std::lock_guard lock(mu_);
    return session_;
}

void PtyLinePort::SetDeadlockTimeout(int ms) {
    std::lock_guard lock(mu_);
    deadlockTimeoutMs_ = ms;
}

bool PtyLinePort::HostRts() const {
    std::lock_guard lock(mu_);
    return rts_;
}

bool PtyLinePort::HostDtr() const {
    std::lock_guard lock(mu_);
    return dtr_;
}

std::uint8_t PtyLinePort::RecvByte(int timeoutMs) {
    {
        std::lock_guard lock(mu_);
        if (!received_.empty()) {
            const std::uint8_t byte = received_.front();
            received_.pop_front();
            return byte;
        }
    }
    // What the system gave in one read came from the host that was told of then.
    const bool fresh = !inner_->HasBufferedBytes();
    const std::uint8_t byte = inner_->RecvByte(timeoutMs);
    std::lock_guard lock(mu_);
    // A host opens before it writes: its coming is told before its first line.
    if (fresh) TakeHostChangesLocked();
    if (byte != 0) TellMismatchLocked();
    // Zero is also "nothing came"; a zero frame reads as zero at any framing but a rate apart.
    if (!line_.Reframes() || byte == 0) return byte;
    const std::uint8_t frame[] = {byte};
    for (std::uint8_t got : line_.FromHost(frame)) received_.push_back(got);
    if (received_.empty()) return 0;
    const std::uint8_t first = received_.front();
    received_.pop_front();
    return first;
}

void PtyLinePort::WaitForInput() {
    {
        std::lock_guard lock(mu_);
        if (!received_.empty()) return;
    }
    inner_->WaitForInput();
}

void PtyLinePort::SendBytes(std::span<const std::uint8_t> sent) {
    std::unique_lock lock(mu_);
    TakeHostChangesLocked();
    if (hostHere_) TellMismatchLocked();
    std::vector<std::uint8_t> reframed;
    if (line_.Reframes()) reframed = line_.ToHost(sent);
    const std::span<const std::uint8_t> bytes = line_.Reframes() ? std::span(reframed) : sent;
    for (std::size_t i = 0; i < bytes.size();) {
        // Nobody at the other end: the bytes go nowhere, as on a line without a host.
        if (!hostHere_ || cancelled_) return;
        if (rts_) {
            lock.unlock();
            inner_->SendBytes(bytes.subspan(i));
            return;
        }
        // The host holds its RTS, our CTS, off: this byte waits, and is dropped when it must
        // wait too long.
        lock.unlock();
        Stalled();
        lock.lock();
        if (rts_ || !hostHere_ || cancelled_) continue;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlockTimeoutMs_);
        if (!rtsChanged_.wait_until(lock, deadline,
                                    [&] { return rts_ || cancelled_ || !hostHere_; })) {
            ++i;
        }
    }
}

void PtyLinePort::Cancel() {
    inner_->Cancel();
    std::lock_guard lock(mu_);
    cancelled_ = true;
    rtsChanged_.notify_all();
}

void PtyLinePort::Announce() {
    const auto fail = [&](const std::string& subject, int err, std::string detail = {}) {
        warning_ = LinkError{LinkError::Kind::Side, subject, err, std::move(detail)};
        if (listener_ >= 0) ::close(listener_);
        if (dir_ >= 0) ::close(dir_);
        listener_ = dir_ = -1;
    };
    std::string why;
    dir_ = side::OpenDirectory(true, why);
    if (dir_ < 0) return fail(side::DirectoryPath(), 0, why);
    const std::string name = side::EntryName(pty_.SlaveDevice());
    const std::string path = side::DirectoryPath() + "/" + name;
    // Pseudo-terminals are numbered afresh: a socket of ours here is a dead run's.
    struct stat st {};
    if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            return fail(path, 0, "something else is there; not replacing it");
        }
        unlinkat(dir_, name.c_str(), 0);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_,
                  name.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener_, 8) < 0 || fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return fail(path, errno);
    }
    entryInode_ = st.st_ino;
}

void PtyLinePort::Unannounce() {
    if (listener_ < 0) return;
    const std::string name = side::EntryName(pty_.SlaveDevice());
    // Only our own: another run may serve a new pseudo-terminal of that number since.
    struct stat st {};
    if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == entryInode_) {
        unlinkat(dir_, name.c_str(), 0);
    }
    ::close(listener_);
    ::close(dir_);
    listener_ = dir_ = -1;
}

void PtyLinePort::ServeSide() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({pty_.WatchFd(), POLLIN, 0});
        fds.push_back({listener_, POLLIN, 0});
        for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
        if (stopSide_.Poll(fds, -1) == Canceller::Result::Cancelled) return;
        if (fds[0].revents) {
            std::lock_guard lock(mu_);
            TakeHostChangesLocked();
        }
        for (std::size_t i = clients_.size(); i-- > 0;) {
            if (!fds[2 + i].revents) continue;
            Client& client = clients_[i];
            char buf[512];
            ssize_t n = ::recv(client.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            bool keep = n > 0;
            if (keep) client.pending.append(buf, static_cast<std::size_t>(n));
            for (auto end = client.pending.find('\n'); keep && end != std::string::npos;
                 end = client.pending.find('\n')) {
                const std::string message = client.pending.substr(0, end);
                client.pending.erase(0, end + 1);
                keep = Handle(client, message) &&
                       ::send(client.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3;
            }
            // A host that says nothing sensible is not listened to.
            if (keep && client.pending.size() > 256) keep = false;
            if (!keep) {
                ::close(client.fd);
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[1].revents) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && side::PeerTrusted(fd)) {
                clients_.push_back({fd, {}, std::nullopt});
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

bool PtyLinePort::Handle(Client& client, const std::string& message) {
    side::LineSettings line;
    bool rts = true, dtr = true;
    std::lock_guard lock(mu_);
    // What the system said of the host's open comes before what the host says.
    TakeHostChangesLocked();
    if (side::ParseLine(message, line)) {
        if (client.line != line) Tell({HostNews::Kind::LineSet, line});
        client.line = line;
        line_.Set(line);
        return true;
    }
    if (side::ParseModem(message, rts, dtr)) {
        rts_ = rts;
        dtr_ = dtr;
        rtsChanged_.notify_all();
        return true;
    }
    return false;
}

}  // namespace zqk
