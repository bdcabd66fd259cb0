#include "host_side.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pty.hpp"

namespace zqk {

HostSide::System HostSide::RealSystem() {
    return {std::chrono::steady_clock::now,
            [](int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }};
}

HostSide::HostSide(PseudoTerminal& pty) : HostSide(pty, RealSystem()) {}

HostSide::HostSide(PseudoTerminal& pty, System system)
    : pty_(pty), system_(std::move(system)), entry_(pty.SlaveDevice()) {
    if (const auto& failed = entry_.Failed()) {
        warning_ = LinkError{LinkError::Kind::Side, failed->subject, failed->err, failed->detail};
    } else if (pty_.WatchFd() < 0) {
        warning_ = LinkError{LinkError::Kind::Watch, pty_.HostPath(), pty_.WatchError(), {}};
    }
    thread_ = std::thread(&HostSide::Serve, this);
}

HostSide::~HostSide() {
    {
        std::lock_guard lock(placeMu_);
        stopping_ = true;
    }
    placedChanged_.notify_all();
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
    // The hosts keep a port whose instrument is off: each is told, and the pseudo-terminal is
    // let go once it has taken its descriptors off it (it hangs up), or after kLetGoLimit.
    const auto deadline = system_.now() + kLetGoLimit;
    std::vector<pollfd> waiting;
    for (const Client& client : clients_) {
        const std::string gone = std::string(side::kGone) + "\n";
        if (::send(client.fd, gone.data(), gone.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(gone.size())) {
            waiting.push_back({client.fd, POLLIN, 0});
        }
    }
    while (!waiting.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - system_.now()).count();
        if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) == 0) break;
        for (std::size_t i = waiting.size(); i-- > 0;) {
            if (waiting[i].revents == 0) continue;
            char buf[256];
            const ssize_t n = ::recv(waiting[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (const Client& client : clients_) ::close(client.fd);
}

void HostSide::Attach(HostSink* sink) {
    {
        std::lock_guard lock(mu_);
        sink_ = sink;
        linesOn_ = true;
        {
            // What the last sink did not place, it never will.
            std::lock_guard placing(placeMu_);
            placed_ = told_;
        }
        placedChanged_.notify_all();
        if (sink != nullptr) {
            // The port's own setting up of the line is not what a host finds.
            pty_.KeepSettings();
            if (pty_.HostPresent() && pty_.WatchFd() >= 0) {
                sink->HostChanged(true);
                ToldLocked();
            }
            if (line_) {
                sink->LineSet(*line_);
                ToldLocked();
            }
            if (!rts_ || !dtr_) sink->ModemSet(rts_, dtr_);
        }
    }
    attached_.Wake();
}

void HostSide::SetLinesOn(bool on) {
    {
        std::lock_guard lock(mu_);
        linesOn_ = on;
    }
    attached_.Wake();
}

void HostSide::Drain() {
    std::lock_guard lock(mu_);
    DrainLocked();
}

void HostSide::DrainLocked() {
    for (bool here : pty_.TakeHostChanges()) {
        // A port that is opened raises RTS and DTR; its settings are the port's, and a host
        // that comes finds them.
        rts_ = dtr_ = true;
        if (sink_ != nullptr) {
            sink_->HostChanged(here);
            ToldLocked();
            if (here && line_) {
                sink_->LineSet(*line_);
                ToldLocked();
            }
        }
    }
}

void HostSide::ToldLocked() {
    std::lock_guard lock(placeMu_);
    ++told_;
}

void HostSide::Placed(std::size_t n) {
    {
        std::lock_guard lock(placeMu_);
        placed_ += n;
    }
    placedChanged_.notify_all();
}

void HostSide::AwaitPlaced() {
    std::unique_lock lock(placeMu_);
    const std::uint64_t want = told_;
    placedChanged_.wait_for(lock, kPlaceLimit, [&] { return stopping_ || placed_ >= want; });
}

void HostSide::SayServed(int fd, bool withLine) const {
    std::string notice = std::string(served_ ? side::kOn : side::kOff) + "\n";
    if (withLine) {
        // Where the port is to be found again, when another simulator serves it.
        notice += std::string(side::kAt) + " " + pty_.HostPath() + "\n";
        // What a host of the port set stays the port's: a program that comes reads it back.
        if (line_) notice += side::LineMessage(*line_);
    }
    [[maybe_unused]] auto sent =
        ::send(fd, notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void HostSide::Serve() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (served_ != (sink_ != nullptr && linesOn_)) {
                served_ = sink_ != nullptr && linesOn_;
                for (const Client& client : clients_) SayServed(client.fd, false);
            }
        }
        const auto now = system_.now();
        const bool paused = now < acceptPausedUntil_;
        std::vector<pollfd> fds;
        fds.push_back({attached_.Handle(), POLLIN, 0});
        fds.push_back({pty_.WatchFd(), POLLIN, 0});
        // A listener that stays readable while no descriptor is left would spin.
        fds.push_back({paused ? -1 : entry_.Listener(), POLLIN, 0});
        for (const Client& client : clients_) fds.push_back({client.fd, POLLIN, 0});
        const int timeout = paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                          acceptPausedUntil_ - now)
                                                          .count())
                                   : -1;
        if (stop_.Poll(fds, timeout) == Canceller::Result::Cancelled) return;
        if (fds[0].revents) attached_.Take();
        if (fds[1].revents) Drain();
        for (std::size_t i = clients_.size(); i-- > 0;) {
            if (!fds[3 + i].revents) continue;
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
                keep = Handle(message);
                // What the host said, and its close, fall before what it writes after the
                // answer.
                if (keep) AwaitPlaced();
                keep = keep && ::send(client.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3;
            }
            // A host that says nothing sensible is not listened to.
            if (keep && client.pending.size() > 256) keep = false;
            if (!keep) {
                ::close(client.fd);
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
                acceptPausedUntil_ = {};
            }
        }
        if (fds[2].revents) Accept();
    }
}

void HostSide::Accept() {
    const int fd = system_.accept(entry_.Listener());
    if (fd < 0) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            acceptPausedUntil_ = system_.now() + kAcceptRetry;
            // Said to a port that serves the line, once until a host gets in again.
            std::lock_guard lock(mu_);
            if (sink_ != nullptr && !std::exchange(saidNoDescriptors_, true)) {
                sink_->Noted("host side channel " + pty_.HostPath() +
                             ": out of file descriptors (" + std::strerror(err) +
                             "); hosts run through `zqk3907-sim host` wait until one leaves");
            }
        }
        return;
    }
    saidNoDescriptors_ = false;
    if (!side::PeerTrusted(fd)) {
        ::close(fd);
        return;
    }
    clients_.push_back({fd, {}});
    std::lock_guard lock(mu_);
    SayServed(fd, true);
}

bool HostSide::Handle(const std::string& message) {
    side::LineSettings line;
    bool rts = true, dtr = true;
    std::lock_guard lock(mu_);
    // What the system said of the host's open or close comes before what the host says; a
    // close it tells of is taken now, so that the port is fresh before the host goes on.
    DrainLocked();
    if (side::ParseLine(message, line)) {
        // Told when it changes: a host sets its line a setting at a time.
        if (line_ != line && sink_ != nullptr) {
            sink_->LineSet(line);
            ToldLocked();
        }
        line_ = line;
        return true;
    }
    if (side::ParseModem(message, rts, dtr)) {
        rts_ = rts;
        dtr_ = dtr;
        if (sink_ != nullptr) sink_->ModemSet(rts, dtr);
        return true;
    }
    return message + "\n" == side::kClosedMessage;
}

}  // namespace zqk
