/*
 * Separates a client's byte stream into line data and Telnet commands, and keeps the serial
 * settings those commands ask for. Receive steps a state machine over the bytes, passing option
 * verbs to Negotiate and complete subnegotiations to Subnegotiate, which leaves the control codes
 * to Control. Agreement to COM-PORT-OPTION, in either direction, sets comPort_; until then
 * subnegotiations are ignored and line changes are recorded without being notified. Answers are
 * only appended to the caller's reply buffer, so the caller has to transmit them, and to act on
 * the recorded settings.
 */
#include "telnet_com_port.hpp"

#include <utility>

namespace zqk {

namespace {

bool Wanted(std::uint8_t option) {
    return option == TelnetComPort::kComPortOption || option == TelnetComPort::kBinary ||
           option == TelnetComPort::kSuppressGoAhead;
}

// RFC 2217's parity codes, index = code.
constexpr char kParities[] = {0, 'N', 'O', 'E', 'M', 'S'};

// The search starts at code 1 because 0 is a client's question, not a parity. A letter outside the
// table is reported as 1, no parity.
std::uint8_t ParityCode(char parity) {
    for (std::uint8_t code = 1; code < sizeof kParities; ++code) {
        if (kParities[code] == parity) return code;
    }
    return 1;
}

}  // namespace

// RTS/CTS wins when the initial settings have both handshakes, as one flow code cannot name two;
// line_ keeps both flags until the client picks a flow. inboundFlow_ copies outboundFlow_, which
// relies on outboundFlow_ being declared first in the class.
TelnetComPort::TelnetComPort(const side::LineSettings& initial)
    : line_(initial),
      outboundFlow_(initial.rtscts    ? kHardware
                    : initial.xonxoff ? kXonXoff
                                      : kNoFlow),
      inboundFlow_(outboundFlow_) {
    sb_.reserve(kMaxSubnegotiation);
}

// The state lives in members, not locals, so a command may be split anywhere between two calls.
// Replies are appended in the order the commands arrive.
void TelnetComPort::Receive(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& data,
                            std::vector<std::uint8_t>& reply) {
    for (std::uint8_t byte : in) {
        switch (state_) {
            case State::Data:
                if (byte == kIac) {
                    state_ = State::Iac;
                    // Set by the first IAC and not cleared again: from here on Send doubles 255 in
                    // the other direction.
                    telnet_ = true;
                } else {
                    data.push_back(byte);
                }
                break;
            case State::Iac:
                if (byte == kIac) {
                    data.push_back(kIac);
                    state_ = State::Data;
                } else if (byte >= kWill) {
                    verb_ = byte;
                    state_ = State::Verb;
                } else if (byte == kSb) {
                    sb_.clear();
                    sbOverflow_ = false;
                    state_ = State::Sb;
                } else {
                    state_ = State::Data;  // NOP, GA, AYT and the like: nothing for the line
                }
                break;
            case State::Verb:
                Negotiate(verb_, byte, reply);
                state_ = State::Data;
                break;
            case State::Sb:
                if (byte == kIac) {
                    state_ = State::SbIac;
                } else if (sb_.size() < kMaxSubnegotiation) {
                    sb_.push_back(byte);
                } else {
                    sbOverflow_ = true;
                }
                break;
            case State::SbIac:
                if (byte == kIac) {
                    if (sb_.size() < kMaxSubnegotiation) {
                        sb_.push_back(kIac);
                    } else {
                        sbOverflow_ = true;
                    }
                    state_ = State::Sb;
                } else if (byte == kSe) {
                    // A cut-off request is not acted on at all, since its value would be
                    // incomplete.
                    if (!sbOverflow_) Subnegotiate(data, reply);
                    state_ = State::Data;
                } else {
                    // A subnegotiation cut short by another command: it is dropped, the
                    // command taken.
                    state_ = State::Iac;
                    // Goes one level deep only: the state is now Iac, whose branches do not
                    // recurse. With IAC SB 44 1 IAC WILL 0, the unfinished baud request is
                    // abandoned and WILL takes the 0 as its option.
                    Receive(std::span(&byte, 1), data, reply);
                }
                break;
        }
    }
}

void TelnetComPort::Send(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const {
    for (std::uint8_t byte : in) {
        out.push_back(byte);
        if (byte == kIac && telnet_) out.push_back(kIac);
    }
}

void TelnetComPort::Negotiate(std::uint8_t verb, std::uint8_t option,
                              std::vector<std::uint8_t>& reply) {
    const bool offer = verb == kWill || verb == kWont;  // about the client's side
    const bool on = verb == kWill || verb == kDo;
    // The client's side and the server's side of an option are agreed separately, so each has its
    // own tables: WILL and WONT use one pair, DO and DONT the other.
    auto& agreed = offer ? agreedWill_ : agreedDo_;
    auto& refused = offer ? refusedWill_ : refusedDo_;
    const auto answer = [&](std::uint8_t v) { reply.insert(reply.end(), {kIac, v, option}); };
    if (!on) {
        // A side switched off is acknowledged only when it was on.
        if (std::exchange(agreed[option], false)) answer(offer ? kDont : kWont);
        // Runs after the flag above is cleared. If both directions were agreed, WONT 44 alone
        // leaves the option in force through agreedDo_.
        if (option == kComPortOption) comPort_ = agreedWill_[option] || agreedDo_[option];
        return;
    }
    // A repeat of what is already agreed gets no answer; answering it could set both ends
    // acknowledging each other without end.
    if (agreed[option]) return;
    if (!Wanted(option)) {
        if (!std::exchange(refused[option], true)) answer(offer ? kDont : kWont);
        return;
    }
    agreed[option] = true;
    answer(offer ? kDo : kWill);
    if (option == kComPortOption) AgreeComPort(reply);
}

void TelnetComPort::AgreeComPort(std::vector<std::uint8_t>& reply) {
    // The client may agree in both directions, with WILL and with DO; only the first sends the
    // state.
    if (std::exchange(comPort_, true)) return;
    // The lines as they stand, so that the client knows them before any change.
    const std::uint8_t state = static_cast<std::uint8_t>(ModemState() & modemStateMask_);
    if (modemStateMask_ != 0) Answer(kNotifyModemState, std::span(&state, 1), reply);
}

std::uint8_t TelnetComPort::ModemState() const {
    return modemLines_;
}

void TelnetComPort::SetModemLines(bool cts, bool dsr, bool cd, std::vector<std::uint8_t>& reply) {
    const std::uint8_t lines =
        static_cast<std::uint8_t>((cts ? kCts : 0) | (dsr ? kDsr : 0) | (cd ? kCd : 0));
    const std::uint8_t changed = lines ^ modemLines_;
    // Stored before the early returns, so that a poll or a later agreement reports the present
    // lines even when this change is not notified.
    modemLines_ = lines;
    if (changed == 0 || !comPort_) return;
    const std::uint8_t deltas = static_cast<std::uint8_t>((changed & kCts ? kDeltaCts : 0) |
                                                          (changed & kDsr ? kDeltaDsr : 0) |
                                                          (changed & kCd ? kDeltaCd : 0));
    // The mask has to take a delta bit, not just the level. When CTS falls with the other two up,
    // the state is 0xA0 with delta 0x01, sent as 0xA1; under a mask of 0x10 nothing is sent.
    if ((deltas & modemStateMask_) == 0) return;
    const std::uint8_t state = static_cast<std::uint8_t>((lines | deltas) & modemStateMask_);
    Answer(kNotifyModemState, std::span(&state, 1), reply);
}

void TelnetComPort::Answer(std::uint8_t command, std::span<const std::uint8_t> value,
                           std::vector<std::uint8_t>& reply) const {
    reply.insert(reply.end(),
                 {kIac, kSb, kComPortOption, static_cast<std::uint8_t>(command + kServerOffset)});
    // A 255 in the value would otherwise be read as the start of a command. Confirming a modem
    // mask of 255 sends 255 250 44 111 255 255 255 240.
    for (std::uint8_t byte : value) {
        reply.push_back(byte);
        if (byte == kIac) reply.push_back(kIac);
    }
    reply.insert(reply.end(), {kIac, kSe});
}

void TelnetComPort::Subnegotiate(std::vector<std::uint8_t>& data,
                                 std::vector<std::uint8_t>& reply) {
    // Only COM-PORT-OPTION is agreed; anything else, or before the agreement, is dropped.
    if (sb_.size() < 2 || sb_[0] != kComPortOption || !comPort_) return;
    const std::uint8_t command = sb_[1];
    const std::span<const std::uint8_t> value = std::span(sb_).subspan(2);
    const auto one = [&](std::uint8_t v) { Answer(command, std::span(&v, 1), reply); };
    switch (command) {
        case kSignature: {
            // An empty one asks for ours; a client's own is taken as said.
            static constexpr std::uint8_t kOurs[] = {'z', 'q', 'k', '3', '9', '0',
                                                     '7', '-', 's', 'i', 'm'};
            if (value.empty()) Answer(command, kOurs, reply);
            return;
        }
        case kSetBaudRate: {
            // Four bytes, highest first: 0 0 0x25 0x80 is 9600. Another length gets no answer;
            // zero changes nothing and so asks for the rate in force.
            if (value.size() != 4) return;
            const std::uint32_t baud = (std::uint32_t{value[0]} << 24) |
                                       (std::uint32_t{value[1]} << 16) |
                                       (std::uint32_t{value[2]} << 8) | value[3];
            if (baud != 0) line_.baud = baud;
            const std::uint8_t applied[] = {static_cast<std::uint8_t>(line_.baud >> 24),
                                            static_cast<std::uint8_t>(line_.baud >> 16),
                                            static_cast<std::uint8_t>(line_.baud >> 8),
                                            static_cast<std::uint8_t>(line_.baud)};
            return Answer(command, applied, reply);
        }
        case kSetDataSize:
            if (value.size() != 1) return;
            if (value[0] >= 5 && value[0] <= 8) line_.dataBits = value[0];
            return one(static_cast<std::uint8_t>(line_.dataBits));
        case kSetParity:
            if (value.size() != 1) return;
            // A code of 0 or one past the table leaves the parity alone, and the answer then tells
            // the one in force. Data size and stop size work the same way.
            if (value[0] >= 1 && value[0] < sizeof kParities) line_.parity = kParities[value[0]];
            return one(ParityCode(line_.parity));
        case kSetStopSize:
            // 1.5 stop bits (3) are not a setting this line has.
            if (value.size() != 1) return;
            if (value[0] == 1 || value[0] == 2) line_.stopBits = value[0];
            return one(static_cast<std::uint8_t>(line_.stopBits));
        case kSetControl:
            if (value.size() == 1) Control(value[0], reply);
            return;
        case kNotifyLineState:
            // Asked as a poll: nothing is pending on this line, so only the empty shift
            // registers show.
            return one(static_cast<std::uint8_t>(0x60 & lineStateMask_));
        case kNotifyModemState:
            return one(static_cast<std::uint8_t>(ModemState() & modemStateMask_));
        case kFlowControlSuspend:
        case kFlowControlResume:
            // Not answered: the same codes from the server would tell the client to stop.
            if (value.empty()) suspended_ = command == kFlowControlSuspend;
            return;
        case kSetLineStateMask:
            if (value.size() != 1) return;
            lineStateMask_ = value[0];
            return one(lineStateMask_);
        case kSetModemStateMask:
            if (value.size() != 1) return;
            modemStateMask_ = value[0];
            return one(modemStateMask_);
        case kPurgeData:
            // 1: what the server holds from the client; 2: what it holds for it (nothing: the
            // line's bytes go out as sent); 3: both.
            if (value.size() != 1 || value[0] < 1 || value[0] > 3) return;
            if (value[0] & 1) {
                // Drops what data holds so far, including bytes from earlier in this same call;
                // those after the purge are appended as usual. The flag tells the caller to drop
                // what it had already taken out.
                data.clear();
                purged_ = true;
            }
            return one(value[0]);
        default:
            return;
    }
}

void TelnetComPort::Control(std::uint8_t value, std::vector<std::uint8_t>& reply) {
    const auto one = [&](std::uint8_t v) { Answer(kSetControl, std::span(&v, 1), reply); };
    const auto setFlow = [&](std::uint8_t flow) {
        line_.rtscts = flow == kHardware;
        line_.xonxoff = flow == kXonXoff;
    };
    switch (value) {
        case 0:  // outbound (or both) flow control asked
            return one(outboundFlow_);
        case 1:
        case 2:
        case 3:
            // A plain flow request sets both directions: after 3, asking with 13 is answered with
            // 16.
            outboundFlow_ = inboundFlow_ = value;
            setFlow(value);
            return one(value);
        case 4:
            return one(break_ ? 5 : 6);
        case 5:
        case 6:
            break_ = value == 5;
            return one(value);
        case 7:
            return one(dtr_ ? 8 : 9);
        case 8:
        case 9:
            dtr_ = value == 8;
            return one(value);
        case 10:
            return one(rts_ ? 11 : 12);
        case 11:
        case 12:
            rts_ = value == 11;
            return one(value);
        case 13:  // inbound flow control asked
            // Inbound codes are the flow codes shifted by 13, so 1, 2 and 3 are told as 14, 15 and
            // 16.
            return one(static_cast<std::uint8_t>(inboundFlow_ + 13));
        case 14:
        case 15:
        case 16:
            // Inbound alone: the host's RTS is driven by its own side, the line's flow stays.
            inboundFlow_ = static_cast<std::uint8_t>(value - 13);
            return one(value);
        case 17:  // DCD or DSR flow control outbound, DTR inbound: not on this line
        case 19:
            // The answer names the flow still in force, which shows the client that its request
            // was not taken up.
            return one(outboundFlow_);
        case 18:
            return one(static_cast<std::uint8_t>(inboundFlow_ + 13));
        default:
            return;
    }
}

}  // namespace zqk
