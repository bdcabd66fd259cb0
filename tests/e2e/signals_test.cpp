// SIGINT, SIGTERM and SIGHUP end the headless simulator as the control command quit does, at any
// moment once it runs: status 0, the port given back, nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "proc_stat.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using test::HostEnd;
using test::SimProcess;
using test::TempDir;

class StopSignal : public testing::TestWithParam<int> {
  protected:
    // Status 0, the port said closed if it was said open, neither the link nor the socket left.
    void ExpectCleanEnd() {
        EXPECT_EQ(sim.Wait(), 0);
        if (!sim.Lines.empty()) {
            EXPECT_EQ(sim.Lines.back(), "# closed");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }

    TempDir dir;
    std::string link = dir / "zqk";
    std::string socket = dir / "ctl.sock";
    SimProcess sim{{"--headless", "--pty", link, "--control", socket}};
};

TEST_P(StopSignal, WhileServingEndsItCleanly) {
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    sim.Signal(GetParam());
    ExpectCleanEnd();
    EXPECT_EQ(sim.Lines.back(), "# closed");
}

TEST_P(StopSignal, AsSoonAsTheProgramRunsEndsItCleanly) {
    // As soon as it runs its own code, which first of all holds these signals for later.
    ASSERT_TRUE(test::WaitUntilBlocked(sim.Pid(), {SIGINT, SIGTERM, SIGHUP}));
    sim.Signal(GetParam());
    ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param) { return std::string(sigabbrev_np(param.param)); });

// The user's file-size limit (ulimit -f, in blocks of 512 bytes) on the file that standard
// output or the transcript goes to, which a host's session soon outgrows: the program says so
// once, naming the file, serves the line on and ends on a signal as ever.
TEST(FileSizeLimit, AFileAtTheLimitIsSaidOnceAndTheLineIsServedToTheEnd) {
    for (const bool transcriptLimited : {false, true}) {
        SCOPED_TRACE(transcriptLimited ? "transcript" : "standard output");
        TempDir dir;
        const std::string link = dir / "zqk";
        const std::string file = dir / "limited";
        // The other of the two goes to the test's pipe, where no size limit applies.
        const std::string script =
            transcriptLimited
                ? R"(f=$1; shift; ulimit -f 1 && exec "$0" "$@" --transcript "$f")"
                : R"(f=$1; shift; ulimit -f 1 && exec "$0" "$@" --transcript /dev/fd/3 3>&1 >"$f")";
        SimProcess sim("/bin/sh",
                       {"-c", script, test::BuiltSimulator(), file, "--headless", "--pty", link});
        ASSERT_TRUE(sim.WaitFor(transcriptLimited ? "# open " : "{\"t\": ")) << sim.Stderr();
        {
            HostEnd host(link);
            // About 27 bytes of events and 100 of records a query: well past 512 bytes.
            for (int i = 0; i < 40; ++i) {
                host.Write("n\n");
                ASSERT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n") << i;
            }
        }
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
        const std::string message =
            (transcriptLimited ? "cannot write the transcript " : "cannot write standard output ") +
            file + ": File too large; its events are lost until it can be written again";
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + message + "\n");
        if (transcriptLimited) {
            EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "! " + message), 1);
            EXPECT_EQ(sim.Lines.back(), "# closed");
        } else {
            ASSERT_FALSE(sim.Lines.empty());
            EXPECT_NE(sim.Lines.back().find("\"ev\": \"close\""), std::string::npos)
                << sim.Lines.back();
        }
        EXPECT_LE(fs::file_size(file), 512u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    }
}

}  // namespace
}  // namespace zqk
