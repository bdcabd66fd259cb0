// pyserial's own rfc2217:// client against --rfc2217, set up exactly as for the instrument.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.hpp"

namespace zqk {
namespace {

using test::SimProcess;

// Sets two child processes against each other: the simulator serving --rfc2217 on a free port, and
// a Python script that uses pyserial as the host. Serve comes first, as it fills in the address
// that the script is given. The scripts print what they read and the tests compare those lines.
// Where the simulator's own account matters, it is stopped with SIGTERM and waited for before its
// event lines are counted.
const std::string kIdentity = "ZQK 3907 (ver.10.14)";
// Debian's own Python, where python3-serial puts its modules.
const std::string kPython = "/usr/bin/python3";

// The client as the hosts guide gives it; the port's address comes as the script's first argument.
const char* kOpen = R"py(
import sys, serial
def port(timeout=10, **line):
    settings = dict(baudrate=9600, bytesize=7, parity="E", stopbits=2, rtscts=True)
    settings.update(line)
    return serial.serial_for_url("rfc2217://" + sys.argv[1], timeout=timeout, **settings)
)py";

class Rfc2217Hosts : public testing::Test {
  protected:
    // May be called again in one test. The new simulator is started before the old one is let go,
    // which port 0 allows, but the caller should have stopped the old one first. A failed ASSERT
    // leaves only this function, not the test that called it.
    void Serve(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--headless", "--rfc2217", "0"};
        args.insert(args.end(), more.begin(), more.end());
        sim = std::make_unique<SimProcess>(args);
        const auto opened = sim->WaitFor("# open rfc2217 ");
        ASSERT_TRUE(opened) << sim->Stderr();
        address = opened->substr(opened->rfind(' ') + 1);
    }
    std::unique_ptr<SimProcess> Python(const std::string& script) {
        // With -c, Python sets sys.argv[0] to "-c", so the address arrives as sys.argv[1], where
        // port() looks for it. The scripts flush each print because output to a pipe is otherwise
        // held back.
        return std::make_unique<SimProcess>(
            kPython, std::vector<std::string>{"-c", kOpen + script, address});
    }
    // Searches only the lines collected so far, so it is meant for after the simulator has exited.
    bool Saw(const std::string& line) const {
        return std::find(sim->Lines.begin(), sim->Lines.end(), line) != sim->Lines.end();
    }

    std::unique_ptr<SimProcess> sim;
    std::string address;
};

TEST_F(Rfc2217Hosts, SetUpAsForTheInstrumentGetTheirRepliesOnEveryOpenAndAfterEveryChange) {
    Serve();
    auto host = Python(R"py(
for i in range(10):
    s = port(timeout=0.5)
    s.timeout = 10
    s.write(b"n\n")
    print(s.readline().decode().rstrip("\r\n"), flush=True)
    # Settings changed on the open port, then set back: the line follows each.
    s.baudrate = 19200
    s.rtscts = False
    s.baudrate = 9600
    s.rtscts = True
    s.write(b"n\n")
    print(s.readline().decode().rstrip("\r\n"), flush=True)
    s.close()
)py");
    // Ten opens with two replies each. The script's standard error goes with a failure, as a
    // Python traceback would be there.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(host->NextLine(), kIdentity) << i << host->Stderr();
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    sim->Signal(SIGTERM);
    ASSERT_EQ(sim->Wait(), 0);
    EXPECT_TRUE(Saw("# host 9600 7E2 rtscts"));
    EXPECT_EQ(std::count(sim->Lines.begin(), sim->Lines.end(), "# host attached"), 10);
    EXPECT_EQ(std::count(sim->Lines.begin(), sim->Lines.end(), "# host detached"), 10);
    // One reply for each query: changing the settings on the open port neither loses a reply nor
    // repeats one.
    EXPECT_EQ(std::count(sim->Lines.begin(), sim->Lines.end(), "> " + kIdentity), 20);
}

TEST_F(Rfc2217Hosts, ReadTheInstrumentsLinesOnWhileItServesAndOffAfter) {
    Serve();
    auto host = Python(R"py(
import time
s = port()
print(s.cts, s.dsr, s.cd, flush=True)
deadline = time.monotonic() + 60
while s.cts and time.monotonic() < deadline:
    time.sleep(0.02)
print(s.cts, s.dsr, s.cd, flush=True)
)py");
    // This line must be read before the SIGTERM: it proves that the script saw the signals on
    // while the simulator was serving. The script then polls until CTS drops, for 60 seconds at
    // most.
    EXPECT_EQ(host->NextLine(), "True True True") << host->Stderr();
    sim->Signal(SIGTERM);
    ASSERT_EQ(sim->Wait(), 0);
    EXPECT_EQ(host->NextLine(), "False False False") << host->Stderr();
}

// The Python block of the hosts guide for --rfc2217, as a user copies it, on the port being served.
TEST_F(Rfc2217Hosts, TheGuidesLinesRunAsWritten) {
    std::ifstream readme(ZQK_HOSTS_GUIDE);
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    // The script is the first Python block after this heading, so rewording the heading in the
    // guide means changing it here too.
    const auto section = all.find("## A serial port over the network");
    ASSERT_NE(section, std::string::npos);
    const auto begin = all.find("```python\n", section);
    ASSERT_NE(begin, std::string::npos);
    const auto end = all.find("```", begin + 10);
    // The opening fence "```python\n" is 10 characters long, and both sums skip it.
    std::string script = all.substr(begin + 10, end - begin - 10);
    const std::string written = "127.0.0.1:5000";
    const auto at = script.find(written);
    ASSERT_NE(at, std::string::npos) << script;
    Serve();
    // Only the first mention of the address is replaced, so the guide's block should name it once.
    script.replace(at, written.size(), address);
    // Run without the shared opening lines and without an argument: the block has to work on its
    // own.
    SimProcess host(kPython, {"-c", script});
    // Python prints a bytes object as a literal, so the CR and LF appear as backslash escapes.
    EXPECT_EQ(host.NextLine(), "b'" + kIdentity + "\\r\\n'") << host.Stderr();
    EXPECT_EQ(host.NextLine(), "True True True") << host.Stderr();
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

// Even parity over seven bits, as the instrument's UART adds it.
std::string WithParityAsBit7(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // 'Z' is 0x5a with four bits set and stays as it is; '7' is 0x37 with five and becomes
        // 0xb7. The input must be seven-bit text, as bit 7 has to be free for the parity.
        out += static_cast<char>(c | (__builtin_popcount(c) % 2 ? 0x80 : 0));
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string hex;
    // Unsigned, as a plain char above 0x7f may be negative and would print as ffffffb7, cut to
    // "ff" by the buffer.
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

TEST_F(Rfc2217Hosts, An8N1HostGetsTheParityBitAsBit7AndIsToldOfTheMismatch) {
    const std::string reply = kIdentity + "\r\n";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string received;
    } cases[] = {
        {"as two UARTs would", {}, WithParityAsBit7(reply)},
        {"--lenient-line passes the bytes untouched", {"--lenient-line"}, reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(c.options);
        // Reads by count, 20 characters and the CR LF, and prints hex, as bytes with bit 7 set are
        // not plain text: the CR, 0x0d with three bits set, arrives as 0x8d.
        auto host = Python(R"py(
s = port(bytesize=8, parity="N", stopbits=1, rtscts=False)
s.write(b"n\n")
print(s.read(22).hex(), flush=True)
)py");
        EXPECT_EQ(host->NextLine(), Hex(c.received)) << host->Stderr();
        // Expected in both cases: --lenient-line changes the bytes, not the warning.
        EXPECT_TRUE(
            sim->WaitFor("! the host's line is 9600 baud 8N1 without RTS/CTS; the "
                         "instrument's is 9600 7E2 RTS/CTS"));
        EXPECT_EQ(host->Wait(), 0);
        sim->Signal(SIGTERM);
        ASSERT_EQ(sim->Wait(), 0);
    }
}

}  // namespace
}  // namespace zqk
