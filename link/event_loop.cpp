#include "event_loop.hpp"

#include "process_shared.hpp"

namespace zqk {

std::shared_ptr<EventLoop> EventLoop::Shared() {
    return ProcessShared<EventLoop>::Get([] { return std::make_shared<EventLoop>(); });
}

// No hint of one thread: with it, what a handler posts waits in that handler's own queue until
// it returns, where a Finish from a handler would never see it run.
EventLoop::EventLoop() : work_(io_.get_executor()) {
    try {
        for (int i = 0; i < kThreads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
            NameThread(threads_.back());
        }
    } catch (...) {
        work_.reset();
        io_.stop();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

EventLoop::~EventLoop() {
    // Every user has finished: nothing is in flight, and the threads end as the work goes.
    work_.reset();
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
}

LoopShare::LoopShare() : loop_(EventLoop::Shared()), strand_(loop_->Context().get_executor()) {}

void LoopShare::Started() {
    std::lock_guard lock(mu_);
    ++inFlight_;
}

void LoopShare::Ended() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idle_.notify_all();
}

void LoopShare::Finish(std::function<void()> close) {
    Post([this, close = std::move(close)] {
        close();
        closed_ = true;
    });
    // On the loop's own thread nothing else would run what is in flight: the handlers run
    // here instead, as another loop thread would run them.
    if (Context().get_executor().running_in_this_thread()) {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (inFlight_ == 0) return;
            }
            Context().run_one();
        }
    }
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inFlight_ == 0; });
}

}  // namespace zqk
