#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "canceller.hpp"
#include "wait_set.hpp"

namespace zqk {
namespace {

// A pipe whose read end a wait set watches.
class WaitSetTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_.data()), 0);
        set_.Watch(fds_[0], POLLIN);
    }
    void TearDown() override {
        set_.Forget(fds_[0]);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void Write() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
    void Read() {
        char byte = 0;
        ASSERT_EQ(::read(fds_[0], &byte, 1), 1);
    }

    std::array<int, 2> fds_{};
    Canceller canceller_;
    Waker waker_;
    WaitSet set_{canceller_, waker_};
};

TEST_F(WaitSetTest, SaysWhichDescriptorIsReadyAndWaitsOnceItIsRead) {
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    Write();
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Ready);
    EXPECT_EQ(set_.Found(fds_[0]), POLLIN);
    EXPECT_EQ(set_.Found(fds_[1]), 0);
    Read();
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    EXPECT_EQ(set_.Found(fds_[0]), 0);
}

TEST_F(WaitSetTest, AWakeThatComesWhileAWaitIsNotToBeWokenIsKeptForTheNextThatIs) {
    waker_.Wake();
    // Not woken: the wake neither ends this wait nor, once put aside, makes it spin.
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::TimedOut);
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::TimedOut);
    Write();
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::Ready);
    Read();
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Woken);
    // Taken: the next wait waits again.
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
}

TEST_F(WaitSetTest, CancelEndsEveryWaitFirst) {
    Write();
    waker_.Wake();
    canceller_.Cancel();
    EXPECT_EQ(set_.Wait(-1, true), WaitSet::Result::Cancelled);
    EXPECT_EQ(set_.Wait(-1, false), WaitSet::Result::Cancelled);
}

TEST_F(WaitSetTest, AForgottenDescriptorEndsNoWait) {
    Write();
    set_.Forget(fds_[0]);
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    set_.Watch(fds_[0], POLLIN);
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Ready);
}

}  // namespace
}  // namespace zqk
