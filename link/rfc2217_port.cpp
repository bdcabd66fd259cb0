#include "rfc2217_port.hpp"

#include <algorithm>
#include <vector>

#include "uart_model.hpp"

namespace zqk {

namespace {

// How many of the bytes it holds the instrument reads between looks at the connection: a poll
// step reads a line, or four bytes of garbage, so a backlog still sees a host leave within a
// few steps, and a plain line costs no look.
constexpr std::size_t kLookEvery = 16;

}  // namespace

Rfc2217Port::Rfc2217Port(const std::string& host, std::uint16_t port,
                         std::optional<std::chrono::milliseconds> idleLimit, HostObserver observer,
                         bool lenient)
    : observer_(observer),
      tcp_(host, port, idleLimit, std::move(observer), "rfc2217"),
      line_(lenient),
      telnet_(kInstrumentLine) {}

Rfc2217Port::~Rfc2217Port() {
    if (!tcp_.HostConnected() || tcp_.Session() != session_) return;
    std::vector<std::uint8_t> reply;
    telnet_.SetModemLines(false, false, false, reply);
    if (!reply.empty()) tcp_.SendNow(reply);
}

void Rfc2217Port::SetDeadlockTimeout(int ms) {
    deadlockTimeoutMs_ = ms;
    tcp_.DeadlockTimeout = ms;
}

void Rfc2217Port::Tell(const HostNews& news) const {
    if (observer_) observer_(news);
}

void Rfc2217Port::SetLinesOn(bool on) {
    linesOn_ = on;
    std::vector<std::uint8_t> reply;
    telnet_.SetModemLines(on, on, on, reply);
    if (!reply.empty() && tcp_.HostConnected() && tcp_.Session() == session_) tcp_.SendNow(reply);
}

void Rfc2217Port::Begin() {
    session_ = tcp_.Session();
    telnet_ = TelnetComPort(kInstrumentLine);
    std::vector<std::uint8_t> unsent;
    // Nothing is sent before the host asks for the option; it then reads the lines as they are.
    telnet_.SetModemLines(linesOn_, linesOn_, linesOn_, unsent);
    line_.Reset();
    told_.reset();
    received_.clear();
    taken_ = 0;
}

void Rfc2217Port::TellLineSet() {
    // Once a call, not once a setting: a host sets its line a setting at a time.
    if (!telnet_.ComPort() || told_ == telnet_.Line()) return;
    told_ = telnet_.Line();
    Tell({HostNews::Kind::LineSet, *told_});
}

void Rfc2217Port::TellMismatch() {
    if (auto line = line_.TakeMismatch()) Tell({HostNews::Kind::Mismatch, *line});
}

Chunk::Status Rfc2217Port::Pump(int timeoutMs) {
    const Chunk chunk = tcp_.Read(timeoutMs);
    tcp_.Consume(chunk.bytes.size());
    unlooked_ = 0;
    if (tcp_.Session() != session_) Begin();
    if (!chunk.HasBytes()) return chunk.status;
    // What was read goes; what comes is kept after what was not.
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(taken_));
    taken_ = 0;
    std::vector<std::uint8_t> data, reply;
    const side::LineSettings before = telnet_.Line();
    telnet_.Receive(chunk.bytes, data, reply);
    if (telnet_.TakePurge()) received_.clear();
    if (telnet_.Line() != before) line_.Set(telnet_.Line());
    const std::vector<std::uint8_t> got = line_.FromHost(data);
    // A full receiver keeps the newest bytes, as a driver's buffer does.
    const std::size_t over = received_.size() + got.size();
    if (over > kReceiverHolds) {
        line_.Overran();
        received_.erase(received_.begin(),
                        received_.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(over - kReceiverHolds, received_.size())));
    }
    received_.insert(received_.end(),
                     got.end() - static_cast<std::ptrdiff_t>(std::min(got.size(), kReceiverHolds)),
                     got.end());
    if (line_.TakeOverrun()) Tell({HostNews::Kind::Overrun});
    if (!reply.empty()) tcp_.SendNow(reply);
    return Chunk::Status::Bytes;
}

Chunk Rfc2217Port::Read(int timeoutMs) {
    Chunk::Status status = Chunk::Status::Bytes;
    // While the instrument reads what it holds, a look at the connection now and then: a host
    // that leaves or comes, or sends more, is seen then, not once the last byte is read.
    if (HasBufferedBytes() && unlooked_ >= kLookEvery) Pump(0);
    if (!HasBufferedBytes()) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Telnet alone brings the line nothing: a host that sends only that, without end, still
        // leaves the wait at its time.
        while (!HasBufferedBytes()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            status = Pump(static_cast<int>(std::max<long long>(left.count(), 0)));
            if (status != Chunk::Status::Bytes || Clock::now() >= deadline) break;
        }
    }
    TellLineSet();
    if (!HasBufferedBytes()) {
        // Gone and Woken as they came; telnet alone, or nothing, within the time is a time-out.
        return {status == Chunk::Status::Bytes ? Chunk::Status::TimedOut : status, {}};
    }
    const auto bytes = std::span(received_).subspan(taken_);
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) {
        TellMismatch();
    }
    return {Chunk::Status::Bytes, bytes};
}

void Rfc2217Port::Consume(std::size_t n) {
    taken_ += n;
    unlooked_ += n;
}

void Rfc2217Port::SendBytes(std::span<const std::uint8_t> sent) {
    // What the host sent before the instrument answers is taken first (one read of it, however
    // much more comes): its settings, RTS and purges apply to the answer.
    if (Unread() < kReceiverHolds) Pump(0);
    TellLineSet();
    if (!tcp_.HostConnected()) return;
    TellMismatch();
    const std::vector<std::uint8_t> bytes = line_.ToHost(sent);
    if (line_.TakeOverrun()) Tell({HostNews::Kind::Overrun});
    if (heldAt_ == held_.size()) heldFor_ = session_;
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    Release();
}

PortWaits Rfc2217Port::Waits() {
    PortWaits waits = tcp_.Waits();
    waits.ready = waits.ready || HasBufferedBytes();
    waits.holding = waits.holding || heldAt_ < held_.size();
    waits.due = std::min(waits.due, heldUntil_);
    return waits;
}

void Rfc2217Port::Serve() {
    tcp_.Serve();
    if (heldAt_ == held_.size()) return;
    // The host's RTS comes in what it sends: read while bytes wait for it.
    if (Unread() < kReceiverHolds) Pump(0);
    Release();
}

void Rfc2217Port::Release() {
    while (heldAt_ < held_.size()) {
        // A host that went takes nothing of what was meant for it.
        if (heldFor_ != session_ || tcp_.Session() != session_ || !tcp_.HostConnected()) break;
        if (HostReady()) {
            std::vector<std::uint8_t> out;
            telnet_.Send(std::span(held_).subspan(heldAt_), out);
            tcp_.SendBytes(out);
            break;
        }
        // The host holds its RTS, our CTS, off: this byte waits, and is dropped when it has
        // waited too long, or at once when the host's bytes fill the receiver meanwhile.
        const auto now = Clock::now();
        if (heldUntil_ == Clock::time_point::max()) {
            heldUntil_ = now + std::chrono::milliseconds(deadlockTimeoutMs_);
        }
        if (now < heldUntil_ && Unread() < kReceiverHolds) return;
        ++heldAt_;
        heldUntil_ = Clock::time_point::max();
    }
    held_.clear();
    heldAt_ = 0;
    heldUntil_ = Clock::time_point::max();
}

}  // namespace zqk
