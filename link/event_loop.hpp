#pragma once

// Boost 1.74's asio headers use std::exchange without including <utility>, which C++20's
// headers no longer bring in by the way.
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zqk {

// The process's one loop for what waits on descriptors and timers: the lines' drivers, the side
// channels, the host watch, the control socket, control over HTTP. One thread whatever number of
// instruments it serves, named kThreadName where the system has names: a handler made ready by
// another wakes no second thread. No handler may wait for another (LoopShare::Finish runs them
// meanwhile). Made on first use and ended with its last user, once every user has finished its
// work on it (see LoopShare). A child forked from the process has no thread of it: it execs, or
// leaves the loop alone.
class EventLoop {
  public:
    static constexpr int kThreads = 1;
    static constexpr const char* kThreadName = "zqk-loop";

    // Throws std::system_error when the system gives no thread or no poller.
    static std::shared_ptr<EventLoop> Shared();

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    boost::asio::io_context& Context() { return io_; }

  private:
    // The system's part: the thread's name (event_loop_posix.cpp).
    static void NameThread(std::thread& thread);

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// One user's share of the loop: its handlers run one at a time, in the order they became ready,
// and Finish ends them all. Every handler of the user's is made by Bind (its asynchronous
// operations' completions) or given to Post, so that Finish knows what is still in flight.
class LoopShare {
  public:
    using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

    LoopShare();
    // Finish must have been called.
    ~LoopShare() = default;
    LoopShare(const LoopShare&) = delete;
    LoopShare& operator=(const LoopShare&) = delete;

    boost::asio::io_context& Context() { return loop_->Context(); }
    const Executor& Strand() const { return strand_; }

    // handler as a completion on the share's strand; once Finish's close has run, it is not
    // called (the operation's object may be gone by then).
    template <class Handler>
    auto Bind(Handler handler) {
        Started();
        return boost::asio::bind_executor(
            strand_, [this, handler = std::move(handler)](auto&&... args) mutable {
                if (!closed_) handler(std::forward<decltype(args)>(args)...);
                Ended();
            });
    }
    // Runs work on the share's strand, from any thread.
    template <class Work>
    void Post(Work work) {
        boost::asio::post(Bind(std::move(work)));
    }
    // Runs close on the strand, where it cancels or closes what the user waits on, then waits
    // until every handler made by Bind has run or been skipped. From a handler on the loop it
    // runs the loop's other handlers meanwhile; never from a handler of the share's own.
    void Finish(std::function<void()> close);

  private:
    void Started();
    void Ended();

    std::shared_ptr<EventLoop> loop_;
    Executor strand_;
    // Only the strand reads or writes it.
    bool closed_ = false;
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t inFlight_ = 0;
};

}  // namespace zqk
