/*
 * Checks how LoopShare users share one event loop, whose threads are counted by name in the
 * process's own thread list. The first test follows that count as shares come and go, so it needs
 * a process with no other share alive at its start. The other two hold a handler or a timer
 * pending while Finish runs, then look at flags the handlers set.
 */
#include "event_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "proc_stat.hpp"

namespace zqk {
namespace {

int LoopThreads() {
    const auto names = test::ThreadNames(static_cast<int>(::getpid()));
    const auto it = names.find(EventLoop::kThreadName);
    // A name missing from the map means no such thread, so it counts as 0.
    return it == names.end() ? 0 : it->second;
}

// A joined thread may be seen in /proc for a moment after it has ended.
bool LoopThreadsGone() {
    // The bound turns a thread that never ends into a failed assertion instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LoopThreads() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(EventLoop, ItsThreadsAreMadeWithItsFirstUserAndEndWithItsLast) {
    ASSERT_EQ(LoopThreads(), 0);
    {
        auto first = std::make_unique<LoopShare>();
        LoopShare second;
        EXPECT_EQ(LoopThreads(), EventLoop::kThreads) << "one loop for both";
        first->Finish([] {});
        first.reset();
        EXPECT_EQ(LoopThreads(), EventLoop::kThreads) << "kept for the user left";
        second.Finish([] {});
    }
    ASSERT_TRUE(LoopThreadsGone()) << "no thread left behind";
    LoopShare again;
    EXPECT_EQ(LoopThreads(), EventLoop::kThreads) << "a new loop for a new first user";
    again.Finish([] {});
}

TEST(EventLoop, FinishWaitsForTheHandlerThatRunsAndSkipsThoseThatCome) {
    LoopShare share;
    std::promise<void> entered;
    std::promise<void> go;
    std::atomic<bool> ran{false};
    share.Post([&] {
        entered.set_value();
        go.get_future().wait();
        ran = true;
    });
    // Past this wait the handler is known to be running, held until go is set.
    entered.get_future().wait();
    // An hour outlasts the test, so only the cancel in the close can complete this wait.
    boost::asio::steady_timer timer(share.Context(), std::chrono::hours(1));
    std::atomic<bool> called{false};
    timer.async_wait(share.Bind([&](boost::system::error_code) { called = true; }));
    // Finish gets its own thread because it waits for the held handler: called here, it would
    // block before go is set.
    std::thread finishing([&] { share.Finish([&] { timer.cancel(); }); });
    go.set_value();
    finishing.join();
    EXPECT_TRUE(ran) << "Finish returned while a handler of the share ran";
    EXPECT_FALSE(called) << "a completion after the close reached the user";
}

// A control command that closes a port finishes the port's share from a handler of its own
// share: on a loop of one thread nothing else would run the close.
TEST(EventLoop, FinishFromAHandlerOfAnotherShareRunsTheCloseAndReturns) {
    LoopShare caller;
    LoopShare finished;
    boost::asio::steady_timer timer(finished.Context(), std::chrono::hours(1));
    std::atomic<bool> called{false};
    timer.async_wait(finished.Bind([&](boost::system::error_code) { called = true; }));
    std::promise<bool> closed;
    caller.Post([&] {
        bool ran = false;
        finished.Finish([&] {
            ran = true;
            timer.cancel();
        });
        // ran is read after Finish returns, so a close merely queued for later would give false.
        closed.set_value(ran);
    });
    EXPECT_TRUE(closed.get_future().get()) << "Finish returned before its close ran";
    EXPECT_FALSE(called) << "a completion after the close reached the user";
    caller.Finish([] {});
}

}  // namespace
}  // namespace zqk
