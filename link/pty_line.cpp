#include "pty_line.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace zqk {

PtyLinePort::PtyLinePort(PseudoTerminal& pty, std::unique_ptr<SerialPort> inner,
                         HostObserver observer, bool lenient)
    : pty_(pty),
      side_(pty.Side()),
      observer_(std::move(observer)),
      inner_(std::move(inner)),
      line_(lenient) {
    // Where the system cannot tell, a host is taken to be there: what is sent goes out.
    hostHere_ = pty_.WatchFd() < 0;
    // A host that opened the port before it was served is told of once the port serves, after
    // the port's own opening.
    side_.Attach(this);
}

PtyLinePort::~PtyLinePort() {
    // The hosts find the lines off from now on.
    side_.Attach(nullptr);
}

void PtyLinePort::HostChanged(bool here) {
    std::lock_guard lock(mu_);
    hostHere_ = here;
    // A port that is opened raises RTS and DTR; a fresh host starts with them on.
    rts_ = dtr_ = true;
    line_.Reset();
    untold_.push_back({here ? HostNews::Kind::Attached : HostNews::Kind::Detached});
    rtsChanged_.notify_all();
    TellLocked(false);
    // The line's thread tells a going once the host's bytes are read; it may be waiting.
    if (!untold_.empty()) inner_->Wake();
}

void PtyLinePort::LineSet(const side::LineSettings& line) {
    std::lock_guard lock(mu_);
    line_.Set(line);
    untold_.push_back({HostNews::Kind::LineSet, line});
    TellLocked(false);
}

void PtyLinePort::ModemSet(bool rts, bool dtr) {
    std::lock_guard lock(mu_);
    rts_ = rts;
    dtr_ = dtr;
    rtsChanged_.notify_all();
}

void PtyLinePort::Noted(const std::string& message) {
    std::lock_guard lock(mu_);
    untold_.push_back({HostNews::Kind::Notice, {}, message});
    TellLocked(false);
}

void PtyLinePort::TellLocked(bool mayTellGoing) {
    if (!started_) return;
    while (!untold_.empty()) {
        const HostNews news = untold_.front();
        if (news.kind == HostNews::Kind::Detached) {
            // Asked of the system only when a going waits to be told.
            if (!mayTellGoing || !NothingUnreadLocked()) return;
            // What the last host left unfinished is not the next one's: a new line starts.
            session_.fetch_add(1, std::memory_order_release);
        }
        untold_.pop_front();
        if (observer_) observer_(news);
    }
}

void PtyLinePort::TellMismatchLocked() {
    if (auto line = line_.TakeMismatch()) {
        untold_.push_back({HostNews::Kind::Mismatch, *line});
        TellLocked(false);
    }
}

bool PtyLinePort::NothingUnreadLocked() const {
    return taken_ == received_.size() && !inner_->HasBufferedBytes() && !pty_.InputWaiting();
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

Chunk PtyLinePort::Read(int timeoutMs) {
    if (taken_ < received_.size()) {
        return {Chunk::Status::Bytes, std::span(received_).subspan(taken_)};
    }
    {
        std::lock_guard lock(mu_);
        started_ = true;
        // Every byte read so far has been handed on: a host that went is told now, unless
        // what it wrote still waits.
        TellLocked(true);
    }
    // What the system gave in one read came from the host that was told of then.
    const bool fresh = !inner_->HasBufferedBytes();
    const Chunk chunk = inner_->Read(timeoutMs);
    // A host opens before it writes: bytes while none is known mean that the side's thread
    // has not yet taken its coming, which is then taken here, before its first line. Otherwise
    // the side's thread tells hosts come and go, and this one reads no news.
    if (fresh && chunk.HasBytes() && !hostHere_) side_.Drain();
    std::lock_guard lock(mu_);
    if (!chunk.HasBytes()) {
        TellLocked(true);
        return chunk;
    }
    TellLocked(false);
    if (std::any_of(chunk.bytes.begin(), chunk.bytes.end(), [](std::uint8_t b) { return b != 0; }))
        TellMismatchLocked();
    if (!line_.Reframes()) return chunk;
    // Each byte as if alone on an idle line, as the host's UART sent it; a zero byte reads as
    // zero at any framing but a rate apart, and is passed as it is.
    received_.clear();
    taken_ = 0;
    for (const std::uint8_t byte : chunk.bytes) {
        if (byte == 0) {
            received_.push_back(0);
            continue;
        }
        const std::vector<std::uint8_t> got = line_.FromHost(std::span(&byte, 1));
        received_.insert(received_.end(), got.begin(), got.end());
    }
    inner_->Consume(chunk.bytes.size());
    if (received_.empty()) return {};
    return {Chunk::Status::Bytes, std::span(received_)};
}

void PtyLinePort::Consume(std::size_t n) {
    if (taken_ == received_.size()) return inner_->Consume(n);
    taken_ += n;
    if (taken_ == received_.size()) {
        received_.clear();
        taken_ = 0;
    }
}

void PtyLinePort::WaitForInput() {
    {
        std::lock_guard lock(mu_);
        started_ = true;
        TellLocked(false);
        // A going still untold is told by the next read.
        if (taken_ < received_.size() || !untold_.empty()) return;
    }
    inner_->WaitForInput();
}

void PtyLinePort::SendBytes(std::span<const std::uint8_t> sent) {
    // Bytes for no host are dropped: first make sure that none came that is not taken yet.
    if (!hostHere_) side_.Drain();
    std::unique_lock lock(mu_);
    started_ = true;
    TellLocked(false);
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

}  // namespace zqk
