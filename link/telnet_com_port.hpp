#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "side_channel.hpp"

namespace zqk {

// The server's end of a Telnet connection that carries a serial line with the COM Port Control
// Option (RFC 2217): client bytes in, line data and replies out. It does no I/O of its own and
// never speaks first, so a client that sends no Telnet command is served as raw bytes.
//
// Options: COM-PORT-OPTION, BINARY and SUPPRESS-GO-AHEAD are agreed to (the last two say what
// the line does anyway: eight bits through, no go-aheads); every other option is refused, once
// per option and direction, so that a client repeating itself gets no stream of refusals.
class TelnetComPort {
  public:
    // Telnet commands and option codes.
    enum : std::uint8_t {
        kSe = 240,
        kNop = 241,
        kSb = 250,
        kWill = 251,
        kWont = 252,
        kDo = 253,
        kDont = 254,
        kIac = 255,
        kBinary = 0,
        kEcho = 1,
        kSuppressGoAhead = 3,
        kComPortOption = 44,
    };
    // COM-PORT-OPTION commands as a client sends them; the server answers with code + 100.
    enum : std::uint8_t {
        kSignature = 0,
        kSetBaudRate = 1,
        kSetDataSize = 2,
        kSetParity = 3,
        kSetStopSize = 4,
        kSetControl = 5,
        kNotifyLineState = 6,
        kNotifyModemState = 7,
        kFlowControlSuspend = 8,
        kFlowControlResume = 9,
        kSetLineStateMask = 10,
        kSetModemStateMask = 11,
        kPurgeData = 12,
        kServerOffset = 100,
    };
    // NOTIFY-MODEMSTATE bits.
    enum : std::uint8_t {
        kDeltaCts = 0x01,
        kDeltaDsr = 0x02,
        kDeltaCd = 0x08,
        kCts = 0x10,
        kDsr = 0x20,
        kCd = 0x80,
    };
    // The longest subnegotiation taken; the rest of a longer one is dropped up to its end.
    static constexpr std::size_t kMaxSubnegotiation = 64;

    // The client's line until it sets one; a client opening a port raises RTS and DTR.
    explicit TelnetComPort(const side::LineSettings& initial);

    // Takes bytes from the client: line data is appended to data, answers to reply. A request
    // to purge the receive buffer empties data and is told by TakePurge.
    void Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                 std::vector<std::uint8_t>& reply);
    // Line data for the client, appended to out: IAC doubled once the client speaks Telnet.
    void Send(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const;
    // The instrument's CTS, DSR and CD as the client sees them. A change is notified when the
    // option is agreed and the client's mask takes it.
    void SetModemLines(bool cts, bool dsr, bool cd, std::vector<std::uint8_t>& reply);

    // The client's line settings, RTS and DTR as it set them.
    const side::LineSettings& Line() const { return line_; }
    bool Rts() const { return rts_; }
    bool Dtr() const { return dtr_; }
    bool Break() const { return break_; }
    // The client asked for no data (FLOWCONTROL-SUSPEND) until it resumes.
    bool Suspended() const { return suspended_; }
    // The client has agreed to COM-PORT-OPTION.
    bool ComPort() const { return comPort_; }
    // True once after a purge of the receive buffer: data held for the line is to be dropped.
    bool TakePurge() { return std::exchange(purged_, false); }

  private:
    enum class State { Data, Iac, Verb, Sb, SbIac };
    enum Flow : std::uint8_t { kNoFlow = 1, kXonXoff = 2, kHardware = 3 };

    void Negotiate(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& reply);
    void Subnegotiate(std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& reply);
    void Control(std::uint8_t value, std::vector<std::uint8_t>& reply);
    void Answer(std::uint8_t command, std::span<const std::uint8_t> value,
                std::vector<std::uint8_t>& reply) const;
    void AgreeComPort(std::vector<std::uint8_t>& reply);
    std::uint8_t ModemState() const;

    State state_ = State::Data;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sb_;
    bool sbOverflow_ = false;
    bool telnet_ = false;
    bool comPort_ = false;
    // Options already refused, by option code: those the client offered, those it asked for.
    std::array<bool, 256> refusedWill_{};
    std::array<bool, 256> refusedDo_{};
    std::array<bool, 256> agreedWill_{};
    std::array<bool, 256> agreedDo_{};

    side::LineSettings line_;
    std::uint8_t outboundFlow_;
    std::uint8_t inboundFlow_;
    bool rts_ = true;
    bool dtr_ = true;
    bool break_ = false;
    bool suspended_ = false;
    bool purged_ = false;
    std::uint8_t lineStateMask_ = 0;
    std::uint8_t modemStateMask_ = 255;
    std::uint8_t modemLines_ = kCts | kDsr | kCd;
};

}  // namespace zqk
