// The Telnet COM Port Control server's end, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "telnet_com_port.hpp"
#include "uart_model.hpp"

namespace zqk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using T = TelnetComPort;

constexpr std::uint8_t IAC = T::kIac, SB = T::kSb, SE = T::kSe, WILL = T::kWill, WONT = T::kWont,
                       DO = T::kDo, DONT = T::kDont, CPO = T::kComPortOption;

// Builds one whole command: a data size of 8 becomes IAC SB CPO, the command, 8, IAC SE. The value
// is copied as it stands, which is why BaudWithIac writes each of its two 255 bytes twice.
Bytes Sb(std::uint8_t command, const Bytes& value) {
    Bytes out{IAC, SB, CPO, command};
    for (std::uint8_t byte : value) out.push_back(byte);
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}
// The server answers under the client's command code plus 100. The cast is needed because the sum
// is an int.
Bytes Reply(std::uint8_t command, const Bytes& value) {
    return Sb(static_cast<std::uint8_t>(command + 100), value);
}
// Joins the parts in order, so that several commands, or commands mixed with data, form one
// stream.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
// The client's half of the agreement. A fresh port answers it with DO and the state of the lines,
// which the tests discard before the exchange they check.
const Bytes kAgree{IAC, WILL, CPO};
// The lines as they stand on agreement: CTS, DSR and CD on.
const Bytes kLinesOn = Reply(T::kNotifyModemState, {0xB0});

// One exchange with a fresh port: the bytes from the client, what of them must reach the
// instrument's line, and what must go back to the client. An empty data or reply is a demand too:
// nothing may come out there.
struct Case {
    const char* name;
    // Sent after COM-PORT-OPTION was agreed, with what that brought discarded.
    bool agreed;
    Bytes in;
    Bytes data;
    Bytes reply;
    // Looks at the port's state after the exchange. It may be left empty, and it runs only on the
    // port that got the bytes in one piece.
    std::function<void(const TelnetComPort&)> check = {};
};

// GoogleTest finds this by argument lookup and shows the name in its messages in place of the
// object's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}
// The name becomes part of the test's name, so it must be unique within its group and made of
// letters, digits and underscores.
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class TelnetBytes : public testing::TestWithParam<Case> {};

// Runs the exchange once whole, then once for each place where it can be cut in two. A 7-byte
// command is cut in six places, among them between an IAC and the byte it governs, so the port has
// to carry its parsing state from one Receive to the next.
TEST_P(TelnetBytes, GiveTheLineItsDataAndTheClientItsAnswers) {
    const Case& c = GetParam();
    TelnetComPort port(kInstrumentLine);
    Bytes data, reply;
    if (c.agreed) {
        // Both buffers are cleared afterwards, so the comparison sees only what the case's own
        // bytes produced.
        port.Receive(kAgree, data, reply);
        data.clear();
        reply.clear();
    }
    port.Receive(c.in, data, reply);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reply, c.reply);
    if (c.check) c.check(port);

    // Cut anywhere, the same bytes give the same.
    for (std::size_t cut = 1; cut < c.in.size(); ++cut) {
        // Each cut needs a new port, because settings and refusals already made would change the
        // answers.
        TelnetComPort split(kInstrumentLine);
        Bytes splitData, splitReply;
        if (c.agreed) {
            split.Receive(kAgree, splitData, splitReply);
            splitData.clear();
            splitReply.clear();
        }
        split.Receive(std::span(c.in).first(cut), splitData, splitReply);
        // Both calls share their buffers, so Receive has to append to them. A purge must also
        // reach data that the first call left there: in PurgeReceived the 'a' may already be in
        // splitData when the command arrives.
        split.Receive(std::span(c.in).subspan(cut), splitData, splitReply);
        EXPECT_EQ(splitData, c.data) << "cut at " << cut;
        EXPECT_EQ(splitReply, c.reply) << "cut at " << cut;
    }
}

// Starts from the instrument's 9600 7E2 with RTS/CTS, so a case names only the setting that should
// differ and the comparison still covers the others.
side::LineSettings With(std::function<void(side::LineSettings&)> change) {
    side::LineSettings line = kInstrumentLine;
    change(line);
    return line;
}
// The line is captured by value, since the check runs long after the call that built it. Comparing
// the descriptions makes a failure readable, but it covers only what Describe prints.
std::function<void(const TelnetComPort&)> LineIs(side::LineSettings line) {
    return [line](const TelnetComPort& p) {
        EXPECT_EQ(side::Describe(p.Line()), side::Describe(line));
    };
}

// WILL is answered by DO or DONT, and DO by WILL or WONT. Options 0, 3 and COM-PORT are agreed
// here; 1, 24 and 99 are refused. The two directions are kept apart: WILL 24 twice and then DO 24
// give one DONT and one WONT. An answer comes only when something changes, so the second WONT 0 is
// passed over; answering each repeat could set two ends replying to each other forever. Settings
// count only while COM-PORT is agreed: before that, and after its withdrawal, they get no answer.
INSTANTIATE_TEST_SUITE_P(
    Negotiation, TelnetBytes,
    testing::Values(
        Case{"ClientOffersComPort",
             false,
             {IAC, WILL, CPO},
             {},
             Cat({{IAC, DO, CPO}, kLinesOn}),
             [](auto& p) { EXPECT_TRUE(p.ComPort()); }},
        Case{"ClientAsksForComPort", false, {IAC, DO, CPO}, {}, Cat({{IAC, WILL, CPO}, kLinesOn})},
        // pyserial does both: the lines are told once, each side acknowledged once.
        Case{"BothWaysAndRepeated",
             false,
             {IAC, WILL, CPO, IAC, DO, CPO, IAC, WILL, CPO},
             {},
             Cat({{IAC, DO, CPO}, kLinesOn, {IAC, WILL, CPO}})},
        Case{"EchoRefused", false, {IAC, DO, 1, 'n'}, {'n'}, {IAC, WONT, 1}},
        Case{"UnknownOfferRefused", false, {IAC, WILL, 99}, {}, {IAC, DONT, 99}},
        // A client that asks again has been told: it gets no stream of refusals.
        Case{"RefusedOnce",
             false,
             {IAC, WILL, 24, IAC, WILL, 24, IAC, DO, 24},
             {},
             {IAC, DONT, 24, IAC, WONT, 24}},
        Case{"BinaryAndGoAheadsAgreed",
             false,
             {IAC, WILL, 0, IAC, DO, 3},
             {},
             {IAC, DO, 0, IAC, WILL, 3}},
        Case{"SwitchedOffAcknowledgedWhenOn",
             false,
             {IAC, WILL, 0, IAC, WONT, 0, IAC, WONT, 0},
             {},
             {IAC, DO, 0, IAC, DONT, 0}},
        Case{"ComPortWithdrawn",
             true,
             Cat({{IAC, WONT, CPO}, Sb(T::kSetDataSize, {8})}),
             {},
             {IAC, DONT, CPO},
             [](auto& p) { EXPECT_FALSE(p.ComPort()); }},
        Case{"CommandsBeforeAgreementIgnored",
             false,
             Sb(T::kSetDataSize, {8}),
             {},
             {},
             LineIs(kInstrumentLine)},
        Case{"OtherCommandsCarryNoData",
             false,
             {'a', IAC, T::kNop, 'b', IAC, 246, IAC, SE},
             {'a', 'b'},
             {}}),
    CaseName);

// Covers which bytes count as data. A client that never negotiates gets all values through as they
// are, NUL and 0x80 included. Inside a subnegotiation nothing is data until IAC SE. A command that
// cuts in ends it: in SubnegotiationCutByCommand the half-read data size is dropped, WILL 99 gets
// its DONT, and 'n' is data again. One that grows too long is dropped whole, with its leading 8
// not applied, but its end is still recognised, so the 'n' behind it arrives.
INSTANTIATE_TEST_SUITE_P(
    Data, TelnetBytes,
    testing::Values(
        Case{"NeverNegotiatesRawBytes",
             false,
             {'n', '\n', 0, 0x7F, 0x80},
             {'n', '\n', 0, 0x7F, 0x80},
             {}},
        Case{"IacDoubledIsOneByte", true, {'a', IAC, IAC, 'b'}, {'a', IAC, 'b'}, {}},
        // Data after a cut-off subnegotiation's interrupting command goes to the line again.
        Case{"SubnegotiationCutByCommand",
             true,
             {IAC, SB, CPO, T::kSetDataSize, IAC, WILL, 99, 'n'},
             {'n'},
             {IAC, DONT, 99},
             LineIs(kInstrumentLine)},
        // Without its end, everything after is inside it: nothing reaches the line.
        Case{"SubnegotiationNeverEnds",
             true,
             {IAC, SB, CPO, T::kSetDataSize, 8, 'n', '\n'},
             {},
             {},
             LineIs(kInstrumentLine)},
        Case{"OverlongSubnegotiationDropped",
             true,
             Cat({{IAC, SB, CPO, T::kSetDataSize, 8}, Bytes(200, 'x'), {IAC, SE, 'n'}}),
             {'n'},
             {},
             LineIs(kInstrumentLine)},
        Case{"UnknownSubnegotiationDropped",
             true,
             Cat({{IAC, SB, 24, 1, IAC, SE}, {'n'}}),
             {'n'},
             {}}),
    CaseName);

// Each answer gives the value in force after the request, not the one asked for. A 0 is a query:
// parity 0 brings 3, even, and stop size 0 brings 2. A value the port does not take leaves the
// line alone and is answered the same way: data size 9 brings 7. The baud rate is four bytes, high
// byte first: 0x4B00 is 19200 and 0x2580 is 9600. A rate of only two bytes gets no answer. In
// BaudWithIac four 255 bytes on the wire are two in the value, 0xFFFF or 65535.
INSTANTIATE_TEST_SUITE_P(
    Settings, TelnetBytes,
    testing::Values(
        Case{"Baud",
             true,
             Sb(T::kSetBaudRate, {0, 0, 0x4B, 0}),
             {},
             Reply(T::kSetBaudRate, {0, 0, 0x4B, 0}),
             LineIs(With([](auto& l) { l.baud = 19200; }))},
        Case{"BaudQuery",
             true,
             Sb(T::kSetBaudRate, {0, 0, 0, 0}),
             {},
             Reply(T::kSetBaudRate, {0, 0, 0x25, 0x80})},
        // An IAC inside a value is doubled both ways.
        Case{"BaudWithIac",
             true,
             Sb(T::kSetBaudRate, {0, 0, IAC, IAC, IAC, IAC}),
             {},
             Reply(T::kSetBaudRate, {0, 0, IAC, IAC, IAC, IAC}),
             LineIs(With([](auto& l) { l.baud = 0xFFFF; }))},
        Case{"BaudTooShortIgnored",
             true,
             Sb(T::kSetBaudRate, {0x25, 0x80}),
             {},
             {},
             LineIs(kInstrumentLine)},
        Case{"DataSize",
             true,
             Sb(T::kSetDataSize, {8}),
             {},
             Reply(T::kSetDataSize, {8}),
             LineIs(With([](auto& l) { l.dataBits = 8; }))},
        Case{"DataSizeQuery", true, Sb(T::kSetDataSize, {0}), {}, Reply(T::kSetDataSize, {7})},
        Case{"DataSizeBadKeepsTheLine",
             true,
             Sb(T::kSetDataSize, {9}),
             {},
             Reply(T::kSetDataSize, {7}),
             LineIs(kInstrumentLine)},
        Case{"ParityNone",
             true,
             Sb(T::kSetParity, {1}),
             {},
             Reply(T::kSetParity, {1}),
             LineIs(With([](auto& l) { l.parity = 'N'; }))},
        Case{"ParitySpace",
             true,
             Sb(T::kSetParity, {5}),
             {},
             Reply(T::kSetParity, {5}),
             LineIs(With([](auto& l) { l.parity = 'S'; }))},
        Case{"ParityQuery", true, Sb(T::kSetParity, {0}), {}, Reply(T::kSetParity, {3})},
        Case{"ParityBad",
             true,
             Sb(T::kSetParity, {6}),
             {},
             Reply(T::kSetParity, {3}),
             LineIs(kInstrumentLine)},
        Case{"StopOne",
             true,
             Sb(T::kSetStopSize, {1}),
             {},
             Reply(T::kSetStopSize, {1}),
             LineIs(With([](auto& l) { l.stopBits = 1; }))},
        Case{"StopOneAndAHalfNotTaken",
             true,
             Sb(T::kSetStopSize, {3}),
             {},
             Reply(T::kSetStopSize, {2})},
        Case{"StopQuery", true, Sb(T::kSetStopSize, {0}), {}, Reply(T::kSetStopSize, {2})},
        Case{"ASettingBetweenData",
             true,
             Cat({{'a'}, Sb(T::kSetDataSize, {8}), {'b'}}),
             {'a', 'b'},
             Reply(T::kSetDataSize, {8})}),
    CaseName);

// One command, kSetControl, carries several independent settings, each with its own query: 0 asks
// for the flow control, 4 for break, 7 for DTR, 10 for RTS and 13 for the inbound flow. So 12 and
// then 10 are both answered with 12, RTS off. A flow value that is not taken, 19, brings the one
// in force, 3; an unknown 20 brings nothing. Polled states pass through their mask: 0xB0 with mask
// 0x10 gives 0x10. Purge 1 discards data received before it and leaves a mark for TakePurge; purge
// 2 does neither.
INSTANTIATE_TEST_SUITE_P(
    Control, TelnetBytes,
    testing::Values(
        Case{"FlowQuery", true, Sb(T::kSetControl, {0}), {}, Reply(T::kSetControl, {3})},
        Case{"NoFlow",
             true,
             Sb(T::kSetControl, {1}),
             {},
             Reply(T::kSetControl, {1}),
             LineIs(With([](auto& l) { l.rtscts = false; }))},
        Case{"XonXoff",
             true,
             Sb(T::kSetControl, {2}),
             {},
             Reply(T::kSetControl, {2}),
             LineIs(With([](auto& l) { l.rtscts = false, l.xonxoff = true; }))},
        Case{"InboundFlowAloneKeepsTheLine",
             true,
             Cat({Sb(T::kSetControl, {14}), Sb(T::kSetControl, {13})}),
             {},
             Cat({Reply(T::kSetControl, {14}), Reply(T::kSetControl, {14})}),
             LineIs(kInstrumentLine)},
        Case{"DsrFlowNotTaken", true, Sb(T::kSetControl, {19}), {}, Reply(T::kSetControl, {3})},
        Case{"Break",
             true,
             Cat({Sb(T::kSetControl, {5}), Sb(T::kSetControl, {4})}),
             {},
             Cat({Reply(T::kSetControl, {5}), Reply(T::kSetControl, {5})}),
             [](auto& p) { EXPECT_TRUE(p.Break()); }},
        Case{"DtrOff",
             true,
             Cat({Sb(T::kSetControl, {9}), Sb(T::kSetControl, {7})}),
             {},
             Cat({Reply(T::kSetControl, {9}), Reply(T::kSetControl, {9})}),
             [](auto& p) {
                 EXPECT_FALSE(p.Dtr());
                 // Each line has its own switch: DTR off must not take RTS with it, or the
                 // instrument's output would be held.
                 EXPECT_TRUE(p.Rts());
             }},
        Case{"RtsOffThenOn",
             true,
             Cat({Sb(T::kSetControl, {12}), Sb(T::kSetControl, {10}), Sb(T::kSetControl, {11})}),
             {},
             Cat({Reply(T::kSetControl, {12}), Reply(T::kSetControl, {12}),
                  Reply(T::kSetControl, {11})}),
             [](auto& p) { EXPECT_TRUE(p.Rts()); }},
        Case{"RtsQueryOnAtFirst", true, Sb(T::kSetControl, {10}), {}, Reply(T::kSetControl, {11})},
        Case{"UnknownControlUnanswered", true, Sb(T::kSetControl, {20}), {}, {}},
        // Suspend and resume are not answered: the server's codes would stop the client.
        Case{"Suspend",
             true,
             Sb(T::kFlowControlSuspend, {}),
             {},
             {},
             [](auto& p) { EXPECT_TRUE(p.Suspended()); }},
        Case{"SuspendThenResume",
             true,
             Cat({Sb(T::kFlowControlSuspend, {}), Sb(T::kFlowControlResume, {})}),
             {},
             {},
             [](auto& p) { EXPECT_FALSE(p.Suspended()); }},
        Case{"LineStateMask",
             true,
             Cat({Sb(T::kSetLineStateMask, {0x40}), Sb(T::kNotifyLineState, {})}),
             {},
             Cat({Reply(T::kSetLineStateMask, {0x40}), Reply(T::kNotifyLineState, {0x40})})},
        Case{"LineStatePolledUnmasked",
             true,
             Sb(T::kNotifyLineState, {}),
             {},
             Reply(T::kNotifyLineState, {0})},
        Case{"ModemStateMask",
             true,
             Cat({Sb(T::kSetModemStateMask, {0x10}), Sb(T::kNotifyModemState, {})}),
             {},
             Cat({Reply(T::kSetModemStateMask, {0x10}), Reply(T::kNotifyModemState, {0x10})})},
        Case{"PurgeReceived",
             true,
             Cat({{'a'}, Sb(T::kPurgeData, {1}), {'b'}}),
             {'b'},
             Reply(T::kPurgeData, {1}),
             [](auto& p) { EXPECT_TRUE(const_cast<TelnetComPort&>(p).TakePurge()); }},
        Case{"PurgeSentKeepsData",
             true,
             Cat({{'a'}, Sb(T::kPurgeData, {2})}),
             {'a'},
             Reply(T::kPurgeData, {2}),
             [](auto& p) { EXPECT_FALSE(const_cast<TelnetComPort&>(p).TakePurge()); }},
        Case{"PurgeBadUnanswered", true, Cat({{'a'}, Sb(T::kPurgeData, {4})}), {'a'}, {}},
        Case{"SignatureAsked",
             true,
             Sb(T::kSignature, {}),
             {},
             Reply(T::kSignature, Bytes{'z', 'q', 'k', '3', '9', '0', '7', '-', 's', 'i', 'm'})},
        Case{"ServerCodesFromClientIgnored",
             true,
             Sb(101, {0, 0, 0, 1}),
             {},
             {},
             LineIs(kInstrumentLine)}),
    CaseName);

// A raw client would take a doubled 255 for two data bytes, while a Telnet client would read a
// single one as the start of a command. The port therefore begins to double only once the client
// has sent Telnet itself.
TEST(TelnetSend, IacDoubledOnlyForAClientThatSpeaksTelnet) {
    TelnetComPort port(kInstrumentLine);
    const Bytes line{'a', IAC, 'b'};
    Bytes out, data, reply;
    port.Send(line, out);
    EXPECT_EQ(out, line);
    // A bare NOP is enough: no option has to be agreed. It carries no data, and from here on the
    // same three bytes go out as four.
    port.Receive(Bytes{IAC, T::kNop}, data, reply);
    out.clear();
    port.Send(line, out);
    EXPECT_EQ(out, (Bytes{'a', IAC, IAC, 'b'}));
}

// The lines start all on, so switching them off gives 0x0B: the change bits of CTS, DSR and CD,
// with the state bits clear. The mask is then applied, and a result of 0 is not sent: 0x0B & 0x01
// is 0x01 and goes out, 0x0B & 0xF0 is 0 and stays silent.
TEST(TelnetModemLines, ChangesNotifiedWithTheirDeltasWhereTheMaskAsks) {
    const struct {
        const char* name;
        bool agreed;
        std::uint8_t mask;
        Bytes reply;
    } cases[] = {
        {"all off", true, 255, Reply(T::kNotifyModemState, {0x0B})},
        {"CTS changes only", true, 0x01, Reply(T::kNotifyModemState, {0x01})},
        {"states only, no deltas", true, 0xF0, {}},
        {"before agreement", false, 255, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetComPort port(kInstrumentLine);
        Bytes data, reply;
        if (c.agreed) port.Receive(Cat({kAgree, Sb(T::kSetModemStateMask, {c.mask})}), data, reply);
        // Drops the answers to the agreement and the mask, leaving only what the change of lines
        // brings.
        reply.clear();
        port.SetModemLines(false, false, false, reply);
        EXPECT_EQ(reply, c.reply);
        reply.clear();
        // Changes are counted from the previous call, so the same states again have no change bits
        // to report.
        port.SetModemLines(false, false, false, reply);
        EXPECT_EQ(reply, Bytes{}) << "unchanged lines are not told again";
    }
}

}  // namespace
}  // namespace zqk
