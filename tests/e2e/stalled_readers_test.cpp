// Readers of the simulator's output that stop reading: the instrument goes on regardless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

using test::HostEnd;
using test::SimProcess;
using test::TempDir;

TEST(StalledReaders, ATranscriptNobodyReadsHoldsUpNeitherTheLineNorControlNorTheSignal) {
    TempDir dir;
    const std::string fifo = dir / "transcript";
    const std::string link = dir / "zqk";
    const std::string socket = dir / "ctl.sock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that opens the transcript and then never reads.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SimProcess sim(
        {"--headless", "--pty", link, "--poll-ms", "0", "--transcript", fifo, "--control", socket});
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();

    // Far more events than a pipe holds.
    const int queries = 3000;
    HostEnd host(link);
    std::string lines;
    for (int i = 0; i < queries; ++i) lines += "n\n";
    host.Write(lines);
    for (int i = 0; i < queries; ++i) {
        ASSERT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n") << "reply " << i;
    }
    SimProcess ctl({"ctl", socket, "get", "Total"});
    EXPECT_EQ(ctl.Wait(), 0);
    EXPECT_EQ(ctl.Lines, std::vector<std::string>{"ok 0"});

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0) << "the signal did not end the program";
    EXPECT_EQ(sim.Lines.back(), "# closed");
    char head[16] = {};
    EXPECT_GT(::read(reader, head, sizeof head - 1), 0);
    EXPECT_EQ(std::string(head).rfind("{\"t\": ", 0), 0u) << head;
    ::close(reader);
}

// Every instrument of the process writes its events through one event writer: a transcript
// that stalls holds up only its own instrument's.
TEST(StalledReaders, OneInstrumentsTranscriptNobodyReadsHoldsUpNoOtherInstrumentsEvents) {
    TempDir dir;
    const std::string stalled = dir / "t0";
    const std::string kept = dir / "t1";
    ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
    const int reader = ::open(stalled.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SimProcess sim({"--headless", "--instances", "2", "--pty", dir / "zqk%d", "--poll-ms", "0",
                    "--transcript", dir / "t%d"});
    // The instruments' lines interleave: one may have been read while waiting for another.
    auto seen = [&](const std::string& prefix) {
        return std::any_of(sim.Lines.begin(), sim.Lines.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); }) ||
               sim.WaitFor(prefix);
    };
    ASSERT_TRUE(seen("@0 # open ")) << sim.Stderr();
    ASSERT_TRUE(seen("@1 # open ")) << sim.Stderr();

    // Far more records than the FIFO holds: instrument 0's transcript is stuck.
    const int queries = 3000;
    HostEnd first(dir / "zqk0");
    std::string lines;
    for (int i = 0; i < queries; ++i) lines += "n\n";
    first.Write(lines);
    for (int i = 0; i < queries; ++i) {
        ASSERT_EQ(first.ReadLine(), "ZQK 3907 (ver.10.14)\r\n") << "reply " << i;
    }
    HostEnd second(dir / "zqk1");
    second.Write("L\n");
    EXPECT_EQ(second.ReadLine(), "0\r\n");
    EXPECT_TRUE(seen("@1 > 0")) << "instrument 1's standard output waited";
    // Its transcript, a file, has the query as soon as the event writer has taken it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto recorded = [&] {
        std::ifstream in(kept);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("\"ev\": \"tx\", \"line\": \"0\"") != std::string::npos;
    };
    while (!recorded() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(recorded()) << "instrument 1's transcript waited for instrument 0's";

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
    ::close(reader);
}

}  // namespace
}  // namespace zqk
