#include "pty_line.hpp"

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

void PtyLinePort::TellLocked(bool safe) {
    if (!started_) return;
    while (!untold_.empty()) {
        const HostNews news = untold_.front();
        if (news.kind == HostNews::Kind::Detached) {
            if (!safe) return;
            // What the last host left unfinished is not the next one's: a new line starts.
            ++session_;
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
    return received_.empty() && !inner_->HasBufferedBytes() && !pty_.InputWaiting();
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
        started_ = true;
        if (!received_.empty()) {
            const std::uint8_t byte = received_.front();
            received_.pop_front();
            return byte;
        }
        // Every byte read so far has been handed on: a host that went is told now, unless
        // what it wrote still waits.
        TellLocked(NothingUnreadLocked());
    }
    // What the system gave in one read came from the host that was told of then.
    const bool fresh = !inner_->HasBufferedBytes();
    const std::uint8_t byte = inner_->RecvByte(timeoutMs);
    // A host opens before it writes: its coming is told before its first line.
    if (fresh) side_.Drain();
    std::lock_guard lock(mu_);
    TellLocked(byte == 0 && NothingUnreadLocked());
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
        started_ = true;
        TellLocked(false);
        // A going still untold is told by the next read.
        if (!received_.empty() || !untold_.empty()) return;
    }
    inner_->WaitForInput();
}

void PtyLinePort::SendBytes(std::span<const std::uint8_t> sent) {
    side_.Drain();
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
