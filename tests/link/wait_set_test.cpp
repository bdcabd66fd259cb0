/*
 * Checks how a wait on file descriptors ends (timed out, ready, woken or cancelled) and what a
 * pending byte, wake or cancel leaves for the wait after it. The fixture tests share one pipe,
 * canceller and waker across several waits, mostly with a zero timeout, so that the result shows
 * what was pending at that moment. The table at the end gives each case fresh parts, acts on them,
 * then makes one long wait. In both, the set is built from a canceller and a waker that must
 * outlive it, and a descriptor must be watched before a wait can report it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <thread>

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
        // Forgotten while still open: once closed, the number can be given to another file, which
        // the set would then be watching.
        set_.Forget(fds_[0]);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void Write() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
    // Blocks on an empty pipe, so call it only after a Write.
    void Read() {
        char byte = 0;
        ASSERT_EQ(::read(fds_[0], &byte, 1), 1);
    }

    std::array<int, 2> fds_{};
    // These two stay above set_, which is constructed from them: members are built in this order
    // and destroyed in reverse.
    Canceller canceller_;
    Waker waker_;
    WaitSet set_{canceller_, waker_};
};

TEST_F(WaitSetTest, SaysWhichDescriptorIsReadyAndWaitsOnceItIsRead) {
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    Write();
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Ready);
    EXPECT_EQ(set_.Found(fds_[0]), POLLIN);
    // The write end was never watched, so nothing is found for it although it could be written to.
    EXPECT_EQ(set_.Found(fds_[1]), 0);
    Read();
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    // What was found belongs to the latest wait: POLLIN from the one before is gone.
    EXPECT_EQ(set_.Found(fds_[0]), 0);
}

TEST_F(WaitSetTest, AWakeThatComesWhileAWaitIsNotToBeWokenIsKeptForTheNextThatIs) {
    waker_.Wake();
    // Not woken: the wake neither ends this wait nor, once put aside, makes it spin.
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::TimedOut);
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::TimedOut);
    Write();
    // A wake put aside does not hide a ready descriptor.
    EXPECT_EQ(set_.Wait(0, false), WaitSet::Result::Ready);
    Read();
    // The pipe is empty again, so what ends this wait is the wake from before the three others.
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Woken);
    // Taken: the next wait waits again.
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
}

TEST_F(WaitSetTest, CancelEndsEveryWaitFirst) {
    Write();
    waker_.Wake();
    canceller_.Cancel();
    EXPECT_EQ(set_.Wait(-1, true), WaitSet::Result::Cancelled);
    // Unlike a wake, a cancel is not used up by the wait it ends.
    EXPECT_EQ(set_.Wait(-1, false), WaitSet::Result::Cancelled);
}

TEST_F(WaitSetTest, AForgottenDescriptorEndsNoWait) {
    Write();
    set_.Forget(fds_[0]);
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::TimedOut);
    set_.Watch(fds_[0], POLLIN);
    // The byte was never read, so watching again finds it without a new write.
    EXPECT_EQ(set_.Wait(0, true), WaitSet::Result::Ready);
}

// The set and its canceller's and waker's descriptors are made at the first wait that blocks: a
// Cancel or a Wake that came before, from this thread or another, still ends it, and a look
// that does not wait keeps them for it.
TEST(WaitSetMadeLate, WhatCameBeforeTheFirstWaitEndsIt) {
    // Long enough that a wait that is not ended fails the test, never so long that it hangs.
    constexpr int kLongWaitMs = 10000;
    struct Parts {
        Canceller canceller;
        Waker waker;
        std::array<int, 2> pipe{};
    };
    const struct {
        const char* name;
        // Runs once the pipe is watched and before the long wait; it may make short waits of its
        // own on the set.
        std::function<void(Parts&, WaitSet&)> before;
        bool wakeable;
        WaitSet::Result result;
    } cases[] = {
        {"a wake", [](Parts& p, WaitSet&) { p.waker.Wake(); }, true, WaitSet::Result::Woken},
        {"a wake from another thread",
         [](Parts& p, WaitSet&) { std::thread([&] { p.waker.Wake(); }).join(); }, true,
         WaitSet::Result::Woken},
        {"a cancel", [](Parts& p, WaitSet&) { p.canceller.Cancel(); }, true,
         WaitSet::Result::Cancelled},
        {"a cancel, for a wait not to be woken", [](Parts& p, WaitSet&) { p.canceller.Cancel(); },
         false, WaitSet::Result::Cancelled},
        {"a cancel from another thread",
         [](Parts& p, WaitSet&) { std::thread([&] { p.canceller.Cancel(); }).join(); }, false,
         WaitSet::Result::Cancelled},
        {"a wake and a cancel: the cancel first",
         [](Parts& p, WaitSet&) {
             p.waker.Wake();
             // Cancelled after the wake, yet reported first: the order of arrival does not decide.
             p.canceller.Cancel();
         },
         true, WaitSet::Result::Cancelled},
        {"a wake, then a look that is not to be woken",
         [](Parts& p, WaitSet& set) {
             p.waker.Wake();
             EXPECT_EQ(set.Wait(0, false), WaitSet::Result::TimedOut);
         },
         true, WaitSet::Result::Woken},
        {"a cancel, seen by a look",
         [](Parts& p, WaitSet& set) {
             p.canceller.Cancel();
             EXPECT_EQ(set.Wait(0, true), WaitSet::Result::Cancelled);
         },
         true, WaitSet::Result::Cancelled},
        {"a wake taken by a look, then a byte",
         [](Parts& p, WaitSet& set) {
             p.waker.Wake();
             // This look uses up the wake, which leaves the byte to end the long wait.
             EXPECT_EQ(set.Wait(0, true), WaitSet::Result::Woken);
             EXPECT_EQ(::write(p.pipe[1], "x", 1), 1);
         },
         true, WaitSet::Result::Ready},
        {"a wake taken before the wait, then a byte",
         [](Parts& p, WaitSet&) {
             p.waker.Wake();
             p.waker.Take();
             EXPECT_EQ(::write(p.pipe[1], "x", 1), 1);
         },
         true, WaitSet::Result::Ready},
        {"a byte seen by a look",
         [](Parts& p, WaitSet& set) {
             EXPECT_EQ(::write(p.pipe[1], "x", 1), 1);
             EXPECT_EQ(set.Wait(0, true), WaitSet::Result::Ready);
             EXPECT_EQ(set.Found(p.pipe[0]), POLLIN);
         },
         true, WaitSet::Result::Ready},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parts parts;
        ASSERT_EQ(::pipe(parts.pipe.data()), 0);
        {
            // Scoped so that the set is gone before the pipe it watches is closed.
            WaitSet set(parts.canceller, parts.waker);
            set.Watch(parts.pipe[0], POLLIN);
            c.before(parts, set);
            EXPECT_EQ(set.Wait(kLongWaitMs, c.wakeable), c.result);
            if (c.result == WaitSet::Result::Ready) {
                EXPECT_EQ(set.Found(parts.pipe[0]), POLLIN);
            }
            // Checked both ways: a wake or a byte must not leave the canceller cancelled.
            EXPECT_TRUE(parts.canceller.Cancelled() == (c.result == WaitSet::Result::Cancelled));
        }
        ::close(parts.pipe[0]);
        ::close(parts.pipe[1]);
    }
}

}  // namespace
}  // namespace zqk
