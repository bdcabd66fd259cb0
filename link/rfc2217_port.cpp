#include "rfc2217_port.hpp"

#include <vector>

#include "uart_model.hpp"

namespace zqk {

namespace {

// How many of the bytes it holds the instrument reads between looks at the connection: a poll
// step reads a line, or four bytes of garbage, so a backlog still sees a host leave within a
// few steps, and a plain line costs no look.
constexpr int kLookEvery = 16;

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

void Rfc2217Port::Begin() {
    session_ = tcp_.Session();
    telnet_ = TelnetComPort(kInstrumentLine);
    line_.Reset();
    told_.reset();
    received_.clear();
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

bool Rfc2217Port::Pump(int timeoutMs) {
    const std::span<const std::uint8_t> in = tcp_.RecvBytes(timeoutMs);
    unlooked_ = 0;
    if (tcp_.Session() != session_) Begin();
    if (in.empty()) return false;
    std::vector<std::uint8_t> data, reply;
    const side::LineSettings before = telnet_.Line();
    telnet_.Receive(in, data, reply);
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
    return true;
}

void Rfc2217Port::LookNowAndThen() {
    if (++unlooked_ >= kLookEvery) Pump(0);
}

std::uint8_t Rfc2217Port::RecvByte(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!received_.empty()) LookNowAndThen();
    // Telnet alone brings the line nothing: a host that sends only that, without end, still
    // leaves the wait at its time.
    while (received_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!Pump(static_cast<int>(std::max<long long>(left.count(), 0))) ||
            Clock::now() >= deadline) {
            break;
        }
    }
    TellLineSet();
    if (received_.empty()) return 0;
    const std::uint8_t byte = received_.front();
    received_.pop_front();
    if (byte != 0) TellMismatch();
    return byte;
}

void Rfc2217Port::SendBytes(std::span<const std::uint8_t> sent) {
    // What the host sent before the instrument answers is taken first (one read of it, however
    // much more comes): its settings, RTS and purges apply to the answer.
    if (received_.size() < kReceiverHolds) Pump(0);
    TellLineSet();
    if (!tcp_.HostConnected()) return;
    TellMismatch();
    const std::vector<std::uint8_t> bytes = line_.ToHost(sent);
    if (line_.TakeOverrun()) Tell({HostNews::Kind::Overrun});
    const std::uint64_t session = session_;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (session_ != session || !tcp_.HostConnected() || tcp_.Cancelled()) return;
        if (HostReady()) break;
        // The host holds its RTS, our CTS, off: this byte waits, and is dropped when it must
        // wait too long.
        const auto deadline = Clock::now() + std::chrono::milliseconds(deadlockTimeoutMs_);
        while (!HostReady() && received_.size() < kReceiverHolds && session_ == session) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || tcp_.Cancelled()) break;
            Pump(static_cast<int>(left.count()));
        }
        if (!HostReady()) ++i;
    }
    if (i >= bytes.size()) return;
    std::vector<std::uint8_t> out;
    telnet_.Send(std::span(bytes).subspan(i), out);
    tcp_.SendBytes(out);
}

}  // namespace zqk
