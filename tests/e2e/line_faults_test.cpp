// Faults on the line, end to end: the host going away, a line that takes no more bytes, a flood
// of garbage, long pipelines and lines at the framer's limits. The simulator stays up, says
// what happened once, sleeps while it waits and answers every query it can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proc_stat.hpp"
#include "pty_pair.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

using test::CpuSecondsOver;
using test::HostEnd;
using test::kIdle;
using test::kSpinSeconds;
using test::PtyPair;
using test::SimProcess;
using test::TempDir;
using namespace std::chrono_literals;

const std::string kIdentityLine = "ZQK 3907 (ver.10.14)\r\n";

// Fills the line from the device's side until it takes no more, as a host that never reads
// leaves it: the simulator's next reply then blocks. The kernel moves what was written on to
// the host's side in the background, which makes room again until that side holds all it can:
// 4 KiB less one byte, in its line discipline.
void FillLine(int deviceFd, int hostFd) {
    constexpr int kHostSideHolds = 4095;
    fcntl(deviceFd, F_SETFL, fcntl(deviceFd, F_GETFL) | O_NONBLOCK);
    const std::string chunk(256, 'x');
    const auto deadline = std::chrono::steady_clock::now() + test::kLineLimit;
    for (int held = 0; held < kHostSideHolds && std::chrono::steady_clock::now() < deadline;) {
        while (::write(deviceFd, chunk.data(), chunk.size()) > 0) {
        }
        std::this_thread::sleep_for(1ms);
        ioctl(hostFd, FIONREAD, &held);
    }
    while (::write(deviceFd, chunk.data(), chunk.size()) > 0) {
    }
}

// n bytes from fd; fewer only when none came for kLineLimit, so a long stream has time.
std::string ReadStream(int fd, std::size_t n) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    const int quietMs = static_cast<int>(std::chrono::milliseconds(test::kLineLimit).count());
    while (got.size() < n && ::poll(&p, 1, quietMs) > 0) {
        char chunk[4096];
        ssize_t r = ::read(fd, chunk, std::min(sizeof chunk, n - got.size()));
        if (r <= 0) break;
        got.append(chunk, static_cast<std::size_t>(r));
    }
    return got;
}

// Reads the lines that are there already, failing on any that starts with prefix.
void ExpectNoMoreLines(SimProcess& sim, const std::string& prefix) {
    while (auto line = sim.NextLine(100ms)) EXPECT_FALSE(line->starts_with(prefix)) << *line;
}

void ExpectPromptCleanExit(SimProcess& sim) {
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(test::kLineLimit), 0) << "SIGTERM ends it at once, whatever the line does";
    ASSERT_FALSE(sim.Lines.empty());
    EXPECT_EQ(sim.Lines.back(), "# closed");
}

// The simulator on a device (the slave of a pair the test made; the test is the host on the
// master and keeps a slave descriptor of its own).
class OnDevice : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr(); }

    // The host sends a query the simulator cannot answer, as the line is full.
    void BlockAReply() {
        FillLine(pair.Slave(), pair.Master());
        pair.Host().Write("n\n");
        ASSERT_TRUE(sim.WaitFor("< n"));
    }

    PtyPair pair;
    SimProcess sim{{"--headless", "--device", pair.SlavePath()}};
};

struct HostGoneCase {
    const char* name;
    bool whileWriting;
};
void PrintTo(const HostGoneCase& c, std::ostream* os) {
    *os << c.name;
}

class HostGoesAway : public OnDevice, public testing::WithParamInterface<HostGoneCase> {};

TEST_P(HostGoesAway, SaidOnceWithoutSpinningAndTheSimulatorStaysUpUntilTold) {
    if (GetParam().whileWriting) BlockAReply();
    pair.CloseMaster();
    auto lost = sim.WaitFor("! ");
    ASSERT_TRUE(lost);
    EXPECT_NE(lost->find(pair.SlavePath() + ": the line went away"), std::string::npos) << *lost;
    EXPECT_LT(CpuSecondsOver(sim.Pid(), kIdle), kSpinSeconds);
    EXPECT_EQ(sim.Wait(0ms), -1) << "still running";
    ExpectNoMoreLines(sim, "!");
    ExpectPromptCleanExit(sim);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostGoesAway,
                         testing::Values(HostGoneCase{"WhileReading", false},
                                         HostGoneCase{"WhileWriting", true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(OnDevice, ReplyBlockedOnAFullLineSleepsAndSigtermFreesThePort) {
    BlockAReply();
    EXPECT_LT(CpuSecondsOver(sim.Pid(), kIdle), kSpinSeconds);
    ExpectNoMoreLines(sim, "> ");
    ExpectPromptCleanExit(sim);

    // What the host never read is thrown away; the next simulator takes the port and answers.
    pair.Host().ReadAvailable();
    SimProcess again({"--headless", "--device", pair.SlavePath()});
    ASSERT_TRUE(again.WaitFor("# open ")) << again.Stderr();
    pair.Host().Write("n\n");
    EXPECT_EQ(pair.Host().Read(kIdentityLine.size()), kIdentityLine);
}

TEST(DevicePath, SymlinkRemovedWhileServedLeavesTheOpenLineWorking) {
    TempDir dir;
    PtyPair pair;
    const std::string link = dir / "port";
    std::filesystem::create_symlink(pair.SlavePath(), link);
    SimProcess sim({"--headless", "--device", link});
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    std::filesystem::remove(link);
    pair.Host().Write("n\n");
    EXPECT_EQ(pair.Host().Read(kIdentityLine.size()), kIdentityLine);
    ExpectNoMoreLines(sim, "!");
    ExpectPromptCleanExit(sim);
}

// The simulator on its own pseudo-terminal, without pauses between poll steps.
class OnPty : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr(); }

    // Writes on a thread of its own, so that neither side of the line waits for the other.
    void Send(std::string bytes) {
        writer = std::thread([this, bytes = std::move(bytes)] { host->Write(bytes); });
    }
    void TearDown() override {
        if (writer.joinable()) writer.join();
    }

    TempDir dir;
    std::string link = dir / "zqk";
    SimProcess sim{{"--headless", "--pty", link, "--poll-ms", "0"}};
    std::optional<HostEnd> host;
    std::thread writer;
};

TEST_F(OnPty, QueryAfterTenMegabytesOfGarbageIsAnswered) {
    host.emplace(link);
    // Random bytes but LF, and no NUL either, which would count as a pause: one line far too
    // long for the link, which drops it whole.
    std::mt19937 random(7);
    std::string garbage(10 << 20, ' ');
    for (char& c : garbage) {
        do c = static_cast<char>(random());
        while (c == '\n' || c == '\0');
    }
    Send(garbage + "\nn\n");
    writer.join();
    EXPECT_EQ(host->ReadLine(), kIdentityLine);
    EXPECT_TRUE(sim.WaitFor("< n"));
}

TEST_F(OnPty, HundredThousandPipelinedQueriesAreAllAnsweredInOrder) {
    host.emplace(link);
    // L with an n after every thousandth, so that a lost or repeated reply shows.
    std::string queries, replies;
    for (int i = 1; i <= 100'000; ++i) {
        queries += "L\n";
        replies += "0\r\n";
        if (i % 1000 == 0) {
            queries += "n\n";
            replies += kIdentityLine;
        }
    }
    Send(queries);
    const std::string got = ReadStream(host->fd(), replies.size());
    EXPECT_EQ(got.size(), replies.size());
    EXPECT_TRUE(got == replies) << "replies out of order";
}

// Words w1, w2, ... after a command: "A0 w1 w2 ... w(n-1)".
std::string Words(const std::string& command, int n) {
    std::string line = command;
    for (int i = 1; i < n; ++i) line += " w" + std::to_string(i);
    return line;
}

struct LimitCase {
    const char* name;
    std::string line;  // without its LF
    // The A0 event the line sets, escaped as the event shows it; empty when it is dropped.
    std::string a0;
};
void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

class LineAtTheLimits : public OnPty, public testing::WithParamInterface<LimitCase> {};

TEST_P(LineAtTheLimits, LongestLineIsReadLongerOnesDroppedWholeAndTheNextQueryAnswered) {
    host.emplace(link);
    const LimitCase& c = GetParam();
    Send(c.line + "\nL\n");
    EXPECT_EQ(host->ReadLine(), "0\r\n");
    ASSERT_TRUE(sim.WaitFor("< L"));
    std::optional<std::string> a0;
    for (const std::string& line : sim.Lines) {
        if (line.starts_with("= A0 ")) a0 = line.substr(5);
    }
    if (c.a0.empty()) {
        EXPECT_FALSE(a0) << "the line is dropped";
    } else {
        ASSERT_TRUE(a0) << "the line is read";
        EXPECT_TRUE(*a0 == c.a0) << a0->size() << " bytes, want " << c.a0.size();
    }
}

// 65,534 bytes and the LF fill the link's buffer: the longest line it reads.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineAtTheLimits,
    testing::Values(LimitCase{"Bytes65535WithLf", "A0 " + std::string(65531, 'v'),
                              std::string(65531, 'v')},
                    LimitCase{"Bytes65536WithLf", "A0 " + std::string(65532, 'v'), ""},
                    LimitCase{"Bytes200000WithLf", "A0 " + std::string(199996, 'v'), ""},
                    LimitCase{"Words51", Words("A0", 51), "w1"},
                    LimitCase{"Words200", Words("A0", 200), "w1"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace zqk
