// SIGINT, SIGTERM and SIGHUP end the headless simulator as the control command quit does, at any
// moment once it runs: status 0, the port given back, nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "proc_stat.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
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

}  // namespace
}  // namespace zqk
