#include "pty_line.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

namespace zqk {

std::unique_ptr<SerialPort> ServeHostSide(PseudoTerminal& pty, std::unique_ptr<SerialPort> port,
                                          HostObserver observer, bool lenientLine) {
    return std::make_unique<PtyLinePort>(pty, std::move(port), std::move(observer), lenientLine);
}

PtyLinePort::PtyLinePort(PseudoTerminal& pty, std::unique_ptr<SerialPort> inner,
                         HostObserver observer, bool lenient)
    : pty_(pty),
      side_(pty.Side()),
      observer_(std::move(observer)),
      inner_(std::move(inner)),
      line_(lenient) {
    // The loop waits on it from the start: made now, a failure is the opening's.
    newsWake_.Handle();
    // Where the system cannot tell, a host is taken to be there: what is sent goes out.
    hostHere_ = pty_.WatchFd() < 0;
    // A host that opened the port before it was served is told of once the port serves, after
    // the port's own opening.
    side_.Attach(this);
}

PtyLinePort::~PtyLinePort() {
    // What has happened is told before the port's end, placed or not: the line's reading is
    // over.
    side_.Drain();
    {
        std::lock_guard lock(mu_);
        while (!untold_.empty()) {
            const Untold untold = std::move(untold_.front());
            untold_.erase(untold_.begin());
            Tell(untold.news);
        }
    }
    // The hosts find the lines off from now on.
    side_.Attach(nullptr);
}

std::uint64_t PtyLinePort::Session() const {
    return session_.load(std::memory_order_acquire);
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

Chunk PtyLinePort::RawRead(int timeoutMs) {
    if (aheadAt_ < ahead_.size()) {
        return {Chunk::Status::Bytes, std::span(ahead_).subspan(aheadAt_)};
    }
    const Chunk chunk = inner_->Read(timeoutMs);
    innerHeld_ = chunk.bytes.size();
    return chunk;
}

void PtyLinePort::RawConsume(std::size_t n) {
    consumed_ += n;
    if (aheadAt_ < ahead_.size()) {
        aheadAt_ += n;
        if (aheadAt_ == ahead_.size()) {
            ahead_.clear();
            aheadAt_ = 0;
        }
        return;
    }
    innerHeld_ -= n;
    inner_->Consume(n);
}

bool PtyLinePort::AwaitBytesOrNews(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd fds[] = {{pty_.MasterFd(), POLLIN, 0}, {newsWake_.Handle(), POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int ready = ::poll(fds, 2, static_cast<int>(std::max<Clock::rep>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready > 0 && fds[1].revents != 0) {
            newsWake_.Take();
            return true;
        }
        return false;
    }
}

Chunk PtyLinePort::Read(int timeoutMs) {
    if (taken_ < received_.size()) {
        return {Chunk::Status::Bytes, std::span(received_).subspan(taken_)};
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Chunk raw;
    std::size_t limit = 0;
    for (;;) {
        bool cancelled = false;
        {
            std::lock_guard lock(mu_);
            started_ = true;
            PlaceLocked();
            TellLocked();
            // The bytes up to the next news are read now; the rest after it is told.
            limit = untold_.empty() ? std::numeric_limits<std::size_t>::max()
                                    : static_cast<std::size_t>(untold_.front().at - consumed_);
            cancelled = cancelled_;
        }
        // What the system gave in one read came from the host that was told of then.
        const bool fresh = !HasBufferedBytes();
        raw = RawRead(0);
        // Waited for here, not in the inner port: news that comes meanwhile is placed as it
        // comes, and the wait goes on.
        if (fresh && !cancelled && raw.status == Chunk::Status::TimedOut) {
            // Wake ends a wait, not a look, which leaves it for the next wait.
            if (timeoutMs != 0 && woken_.exchange(false, std::memory_order_acq_rel)) {
                raw = {Chunk::Status::Woken, {}};
            } else {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                // News or Wake ends the wait too: the loop then finds which it was.
                if (AwaitBytesOrNews(static_cast<int>(std::max<Clock::rep>(0, left.count()))))
                    continue;
                raw = RawRead(0);
            }
        }
        if (raw.HasBytes()) {
            // A host opens before it writes: bytes while none is known mean that the side's
            // thread has not yet taken its coming, which is then taken here, before its first
            // line.
            if (fresh && !hostHere_) {
                side_.Drain();
                continue;
            }
            // News that came while they were read is placed first: a coming before them.
            std::lock_guard lock(mu_);
            if (unplaced_ == 0) break;
            continue;
        }
        std::lock_guard lock(mu_);
        PlaceLocked();
        TellLocked();
        return raw;
    }
    const std::span<const std::uint8_t> bytes = raw.bytes.first(std::min(raw.bytes.size(), limit));
    std::lock_guard lock(mu_);
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }))
        TellMismatchLocked();
    if (!line_.Reframes()) return {Chunk::Status::Bytes, bytes};
    // Each byte as if alone on an idle line, as the host's UART sent it; a zero byte reads as
    // zero at any framing but a rate apart, and is passed as it is.
    received_.clear();
    taken_ = 0;
    for (const std::uint8_t byte : bytes) {
        if (byte == 0) {
            received_.push_back(0);
            continue;
        }
        const std::vector<std::uint8_t> got = line_.FromHost(std::span(&byte, 1));
        received_.insert(received_.end(), got.begin(), got.end());
    }
    RawConsume(bytes.size());
    if (received_.empty()) return {};
    return {Chunk::Status::Bytes, std::span(received_)};
}

void PtyLinePort::Consume(std::size_t n) {
    if (taken_ == received_.size()) return RawConsume(n);
    taken_ += n;
    if (taken_ == received_.size()) {
        received_.clear();
        taken_ = 0;
    }
}

void PtyLinePort::Wake() {
    woken_.store(true, std::memory_order_release);
    newsWake_.Wake();
    inner_->Wake();
}

PortWaits PtyLinePort::Waits() {
    PortWaits waits = inner_->Waits();
    waits.readable[1] = newsWake_.Handle();
    waits.holding = waits.holding || heldAt_ < held_.size();
    waits.due = std::min(waits.due, heldUntil_);
    std::lock_guard lock(mu_);
    waits.ready = waits.ready || HasBufferedBytes() || unplaced_ > 0;
    return waits;
}

void PtyLinePort::Serve() {
    // News that comes from now on wakes the driver again; what came is placed by the next Read,
    // or now while bytes wait for the host.
    newsWake_.Take();
    if (heldAt_ < held_.size()) {
        std::unique_lock lock(mu_);
        PlaceLocked();
        ReleaseLocked(lock);
    }
    inner_->Serve();
}

void PtyLinePort::WaitForInput() {
    // The inner port's waker, set by the same Wake, ends this wait.
    woken_.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mu_);
        started_ = true;
        PlaceLocked();
        TellLocked();
        if (HasBufferedBytes()) return;
    }
    inner_->WaitForInput();
}

void PtyLinePort::SendBytes(std::span<const std::uint8_t> sent) {
    // Bytes for no host are dropped: first make sure that none came that is not taken yet.
    if (!hostHere_) side_.Drain();
    std::unique_lock lock(mu_);
    started_ = true;
    PlaceLocked();
    TellLocked();
    // Nobody at the other end: the bytes go nowhere, as on a line without a host.
    if (!DeliverableLocked() || cancelled_) return;
    TellMismatchLocked();
    if (heldAt_ == held_.size() && rts_ && !line_.Reframes()) {
        lock.unlock();
        return inner_->SendBytes(sent);
    }
    if (line_.Reframes()) {
        const std::vector<std::uint8_t> reframed = line_.ToHost(sent);
        held_.insert(held_.end(), reframed.begin(), reframed.end());
    } else {
        held_.insert(held_.end(), sent.begin(), sent.end());
    }
    ReleaseLocked(lock);
}

void PtyLinePort::ReleaseLocked(std::unique_lock<std::mutex>& lock) {
    while (heldAt_ < held_.size()) {
        // A host that went takes nothing of what was meant for it.
        if (!DeliverableLocked() || cancelled_) break;
        if (rts_) {
            lock.unlock();
            inner_->SendBytes(std::span(held_).subspan(heldAt_));
            lock.lock();
            break;
        }
        // The host holds its RTS, our CTS, off: this byte waits, and is dropped when it has
        // waited too long.
        const auto now = std::chrono::steady_clock::now();
        if (heldUntil_ == std::chrono::steady_clock::time_point::max()) {
            heldUntil_ = now + std::chrono::milliseconds(deadlockTimeoutMs_);
            lock.unlock();
            Stalled();
            lock.lock();
            continue;
        }
        if (now < heldUntil_) return;
        ++heldAt_;
        heldUntil_ = std::chrono::steady_clock::time_point::max();
    }
    held_.clear();
    heldAt_ = 0;
    heldUntil_ = std::chrono::steady_clock::time_point::max();
}

void PtyLinePort::Cancel() {
    inner_->Cancel();
    std::lock_guard lock(mu_);
    cancelled_ = true;
    newsWake_.Wake();
}

}  // namespace zqk
