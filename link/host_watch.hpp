#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "canceller.hpp"

namespace zqk {

// One watch of the system's for all the pseudo-terminals of a process, where the system gives a
// user only a few (128 by default): the opens and closes of each slave, kept for it, with its
// Waker woken as they come. The process's event loop reads them; Take reads them too, so that
// what happened before a call is in its answer.
class HostWatch {
  public:
    // The process's, made on first use and ended with the last user; null, with the errno in
    // err, when the system gives none.
    static std::shared_ptr<HostWatch> Shared(int& err);

    explicit HostWatch(int fd);
    ~HostWatch();
    HostWatch(const HostWatch&) = delete;
    HostWatch& operator=(const HostWatch&) = delete;

    // Watches path's opens and closes; returns the watch, or -1 with the errno in err.
    int Add(const std::string& path, Waker& wake, int& err);
    void Remove(int watch);
    // What came for watch since the last call, in order: true for an open, false for a close.
    std::vector<bool> Take(int watch);

  private:
    struct Watched {
        Waker* wake;
        std::vector<bool> events;
    };
    // Waits for the system's news on the loop.
    struct Waits;

    // Under mu_: reads what the system has and sorts it.
    void ReadLocked();

    const int fd_;
    std::mutex mu_;
    std::map<int, Watched> watched_;
    std::unique_ptr<Waits> waits_;
};

}  // namespace zqk
