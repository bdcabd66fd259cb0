#include "host_side.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "host_side_waits.hpp"
#include "pty.hpp"

namespace zqk {

HostSide::System HostSide::RealSystem() {
    return {std::chrono::steady_clock::now,
            [](int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }};
}

void HostSide::Waits::Start() {
    if (owner.entry_.Listener() >= 0) listener.assign(owner.entry_.Listener());
    if (owner.pty_.WatchFd() >= 0) {
        watch.assign(owner.pty_.WatchFd());
        AwaitNews();
    }
    Listen();
    Refresh();
}

void HostSide::Waits::AwaitNews() {
    watch.async_wait(Descriptor::wait_read, loop.Bind([this](boost::system::error_code ec) {
        if (ec) return;
        owner.Drain();
        AwaitNews();
    }));
}

void HostSide::Waits::Refresh() {
    {
        std::lock_guard lock(owner.mu_);
        const bool served = owner.sink_ != nullptr && owner.linesOn_;
        if (owner.served_ != served) {
            owner.served_ = served;
            for (Client& client : clients) owner.SayServed(client.socket.native_handle(), false);
        }
    }
    // The pause ends early when the clock says so.
    if (pausing && owner.system_.now() >= acceptPausedUntil) retry.cancel();
}

void HostSide::Waits::Listen() {
    if (owner.entry_.Listener() < 0) return;
    const auto now = owner.system_.now();
    if (now < acceptPausedUntil) {
        // A listener that stays readable while no descriptor is left would spin.
        pausing = true;
        retry.expires_after(acceptPausedUntil - now);
        retry.async_wait(loop.Bind([this](boost::system::error_code) {
            pausing = false;
            Listen();
        }));
        return;
    }
    listener.async_wait(Descriptor::wait_read, loop.Bind([this](boost::system::error_code ec) {
        if (ec) return;
        Accept();
        Listen();
    }));
}

void HostSide::Waits::Accept() {
    const int fd = owner.system_.accept(owner.entry_.Listener());
    if (fd < 0) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            acceptPausedUntil = owner.system_.now() + kAcceptRetry;
            // Said to a port that serves the line, once until a host gets in again.
            std::lock_guard lock(owner.mu_);
            if (owner.sink_ != nullptr && !std::exchange(saidNoDescriptors, true)) {
                owner.sink_->Noted("host side channel " + owner.pty_.HostPath() +
                                   ": out of file descriptors (" + std::strerror(err) +
                                   "); hosts run through `zqk3907-sim host` wait until one leaves");
            }
        }
        return;
    }
    saidNoDescriptors = false;
    if (!side::PeerTrusted(fd)) {
        ::close(fd);
        return;
    }
    Client* client = nullptr;
    try {
        client = &clients.emplace_back(loop.Context(), fd);
    } catch (...) {
        // The system gave no room to wait on it: as a host that did not get in.
        ::close(fd);
        return;
    }
    {
        std::lock_guard lock(owner.mu_);
        owner.SayServed(fd, true);
    }
    AwaitBytes(*client);
}

void HostSide::Waits::Close() {
    watch.release();
    listener.release();
    retry.cancel();
    for (Client& client : clients) {
        client.placing.cancel();
        kept.push_back(client.socket.release());
    }
}

HostSide::HostSide(PseudoTerminal& pty) : HostSide(pty, RealSystem()) {}

HostSide::HostSide(PseudoTerminal& pty, System system)
    : pty_(pty), system_(std::move(system)), entry_(pty.SlaveDevice()) {
    if (const auto& failed = entry_.Failed()) {
        warning_ = LinkError{LinkError::Kind::Side, failed->subject, failed->err, failed->detail};
    } else if (pty_.WatchFd() < 0) {
        warning_ = LinkError{LinkError::Kind::Watch, pty_.HostPath(), pty_.WatchError(), {}};
    }
    waits_ = std::make_unique<Waits>(*this);
    waits_->loop.Post([this] { waits_->Start(); });
}

HostSide::~HostSide() {
    waits_->loop.Finish([this] { waits_->Close(); });
    // The hosts keep a port whose instrument is off: each is told, and the pseudo-terminal is
    // let go once it has taken its descriptors off it (it hangs up), or after kLetGoLimit.
    const auto deadline = system_.now() + kLetGoLimit;
    std::vector<pollfd> waiting;
    for (const int fd : waits_->kept) {
        const std::string gone = std::string(side::kGone) + "\n";
        if (::send(fd, gone.data(), gone.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(gone.size())) {
            waiting.push_back({fd, POLLIN, 0});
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
    for (const int fd : waits_->kept) ::close(fd);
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
    waits_->loop.Post([this] {
        waits_->WakePlaced();
        waits_->Refresh();
    });
}

void HostSide::SetLinesOn(bool on) {
    {
        std::lock_guard lock(mu_);
        linesOn_ = on;
    }
    waits_->loop.Post([this] { waits_->Refresh(); });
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
        if (awaiting_ == 0) return;
    }
    waits_->loop.Post([this] { waits_->WakePlaced(); });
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
