// Readers of the simulator's output that stop reading: the instrument goes on regardless.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

}  // namespace
}  // namespace zqk
