// The simulator's line put together from its layers, over a real pseudo-terminal.
#include "line_stack.hpp"
#include "line_read.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fixed_random.hpp"
#include "host_end.hpp"
#include "manual_time.hpp"
#include "scoped_env.hpp"
#include "serve_port.hpp"

namespace zqk {
namespace {

// The side channel in a runtime directory of the test's own.
class LineStack : public testing::Test {
  protected:
    HostObserver Observer() {
        return [this](const HostNews& n) {
            std::lock_guard lock(mu_);
            news_.push_back(HostText(n));
        };
    }
    std::vector<std::string> News() {
        std::lock_guard lock(mu_);
        return news_;
    }

    test::ManualTime time;
    // Draws for a garble: the byte at 1, then bit 0.
    LineFaults faults{time, std::make_unique<test::FixedRandom>(std::vector<std::int32_t>{1, 0})};

  private:
    test::OwnRuntimeDir runtime_;
    std::mutex mu_;
    std::vector<std::string> news_;
};

TEST_F(LineStack, APseudoTerminalsLineHasItsHostSideUnderTheFaults) {
    PseudoTerminal pty;
    auto link = StackLine(T_zqk_3907::SystemPort(pty.DupMaster(), pty.SlaveName()), pty.SlaveName(),
                          {.pty = &pty, .observer = Observer(), .pace = true}, faults);
    ASSERT_TRUE(link->Opened());
    EXPECT_EQ(link->Device(), pty.SlaveName());
    test::HostEnd host(pty.SlaveName());

    host.Write("n\n");
    ASSERT_TRUE(test::ReadLine(*link));
    EXPECT_EQ(link->Line, "n");
    EXPECT_EQ(News(), std::vector<std::string>{"attached"}) << "the host side tells of its host";

    faults.Garble(1);
    link->SendLine("ZQK");
    // The pacing holds the bytes after the first until their time.
    test::ServeUntilSent(link->Port());
    EXPECT_EQ(host.ReadLine(), "ZPK\r\n") << "the faults act on what the host gets";
    link->SendLine("ZQK");
    test::ServeUntilSent(link->Port());
    EXPECT_EQ(host.ReadLine(), "ZQK\r\n");
}

TEST_F(LineStack, APortThatDidNotOpenIsServedAsItIsAndSaysWhy) {
    PseudoTerminal pty;
    auto link = StackLine(T_zqk_3907::SystemPort(std::string("/dev/zqk-no-such-port")),
                          "/dev/zqk-no-such-port", {.pty = &pty, .observer = Observer()}, faults);
    EXPECT_FALSE(link->Opened());
    ASSERT_TRUE(link->Failure());
    EXPECT_EQ(link->Failure()->kind, LinkError::Kind::Open);
    EXPECT_FALSE(test::ReadLine(*link));
    EXPECT_TRUE(News().empty());
}

}  // namespace
}  // namespace zqk
