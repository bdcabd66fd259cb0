// Arbitrary bytes from a Telnet client through the COM Port Control server's parser: however
// they are cut, they give the same line data and answers; answers stay in proportion to what
// came; the line's settings stay ones a UART has; and line data, escaped for the client, reads
// back as it was.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "telnet_com_port.hpp"
#include "uart_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    const std::span<const std::uint8_t> in(data, size);
    using Bytes = std::vector<std::uint8_t>;

    TelnetComPort whole(kInstrumentLine);
    Bytes wholeData, wholeReply;
    whole.Receive(in, wholeData, wholeReply);

    TelnetComPort cut(kInstrumentLine);
    Bytes cutData, cutReply;
    const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
    cut.Receive(in.first(at), cutData, cutReply);
    cut.Receive(in.subspan(at), cutData, cutReply);
    fuzz::Require(cutData == wholeData && cutReply == wholeReply,
                  "bytes cut anywhere give the same data and answers");

    fuzz::Require(wholeData.size() <= size, "no more data than bytes");
    // The longest answer, the signature (17 bytes), takes a subnegotiation of 6; an agreement
    // of 3 brings 10.
    fuzz::Require(wholeReply.size() <= 4 * size, "answers in proportion to the requests");
    bool telnet = false;
    for (std::uint8_t byte : in) telnet = telnet || byte == TelnetComPort::kIac;
    if (!telnet) {
        fuzz::Require(wholeData == Bytes(in.begin(), in.end()) && wholeReply.empty(),
                      "a client without Telnet gets its bytes through untouched");
    }

    const side::LineSettings& line = whole.Line();
    fuzz::Require(line.baud > 0 && line.dataBits >= 5 && line.dataBits <= 8 &&
                      (line.stopBits == 1 || line.stopBits == 2) &&
                      std::string_view("NOEMS").find(line.parity) != std::string_view::npos,
                  "the line's settings are ones a UART has");

    Bytes escaped;
    whole.Send(in, escaped);
    TelnetComPort reader(kInstrumentLine);
    Bytes readBack, readReply;
    reader.Receive(escaped, readBack, readReply);
    if (telnet) {
        fuzz::Require(readBack == Bytes(in.begin(), in.end()) && readReply.empty(),
                      "line data escaped for the client reads back as it was");
    }
    return 0;
}
