#include "host_side.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <list>
#include <utility>
#include <vector>

#include "event_loop.hpp"
#include "pty.hpp"

namespace zqk {

HostSide::System HostSide::RealSystem() {
    return {std::chrono::steady_clock::now,
            [](int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }};
}

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

struct HostSide::Waits {
    struct Client {
        Client(asio::io_context& io, int fd) : socket(io, fd), placing(io) {}
        Descriptor socket;
        std::string pending;
        // Its answer waits for the news it made to be placed, up to kPlaceLimit.
        asio::steady_timer placing;
        std::uint64_t want = 0;
        bool awaiting = false;
    };

    explicit Waits(HostSide& side)
        : owner(side), listener(loop.Context()), watch(loop.Context()), retry(loop.Context()) {}

    // Each of these runs on the share's strand.
    void Start();
    void AwaitNews();
    void Refresh();
    void Listen();
    void Accept();
    void AwaitBytes(Client& client);
    void Readable(Client& client);
    // Answers the client's messages one by one, each once its news is placed.
    void Work(Client& client);
    void Answer(Client& client);
    void WakePlaced();
    void Drop(Client& client);
    // Takes everything off the loop; the hosts' sockets are kept, for the let-go.
    void Close();

    HostSide& owner;
    LoopShare loop;
    // The entry's and the pseudo-terminal's descriptors, waited on, never closed here.
    Descriptor listener;
    Descriptor watch;
    asio::steady_timer retry;
    std::chrono::steady_clock::time_point acceptPausedUntil{};
    bool pausing = false;
    bool saidNoDescriptors = false;
    std::list<Client> clients;
    std::vector<int> kept;
};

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

void HostSide::Waits::AwaitBytes(Client& client) {
    client.socket.async_wait(Descriptor::wait_read,
                             loop.Bind([this, &client](boost::system::error_code ec) {
                                 if (ec) {
                                     Drop(client);
                                 } else {
                                     Readable(client);
                                 }
                             }));
}

void HostSide::Waits::Readable(Client& client) {
    char buf[512];
    const ssize_t n = ::recv(client.socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        AwaitBytes(client);
        return;
    }
    if (n <= 0) {
        Drop(client);
        return;
    }
    client.pending.append(buf, static_cast<std::size_t>(n));
    Work(client);
}

void HostSide::Waits::Work(Client& client) {
    const auto end = client.pending.find('\n');
    if (end == std::string::npos) {
        // A host that says nothing sensible is not listened to.
        if (client.pending.size() > 256) {
            Drop(client);
        } else {
            AwaitBytes(client);
        }
        return;
    }
    const std::string message = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (!owner.Handle(message)) {
        Drop(client);
        return;
    }
    // What the host said, and its close, fall before what it writes after the answer: the
    // answer waits, and the host's next bytes with it, while the loop goes on.
    {
        std::lock_guard lock(owner.placeMu_);
        client.want = owner.told_;
        if (owner.placed_ < client.want) {
            client.awaiting = true;
            ++owner.awaiting_;
        }
    }
    if (!client.awaiting) {
        Answer(client);
        return;
    }
    client.placing.expires_after(kPlaceLimit);
    client.placing.async_wait(loop.Bind([this, &client](boost::system::error_code) {
        {
            std::lock_guard lock(owner.placeMu_);
            client.awaiting = false;
            --owner.awaiting_;
        }
        Answer(client);
    }));
}

void HostSide::Waits::Answer(Client& client) {
    if (::send(client.socket.native_handle(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) != 3) {
        Drop(client);
        return;
    }
    Work(client);
}

void HostSide::Waits::WakePlaced() {
    std::lock_guard lock(owner.placeMu_);
    for (Client& client : clients) {
        if (client.awaiting && owner.placed_ >= client.want) client.placing.cancel();
    }
}

void HostSide::Waits::Drop(Client& client) {
    // A descriptor is free again: accepting need not wait for the pause's end.
    acceptPausedUntil = {};
    if (pausing) retry.cancel();
    clients.remove_if([&](const Client& c) { return &c == &client; });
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
