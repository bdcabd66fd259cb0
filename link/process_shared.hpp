#pragma once

#include <memory>
#include <mutex>

namespace zqk {

// The process's one T while anyone holds it: made by make() on first use (make may give nullptr
// when it cannot be had, and the next use tries again), ended with its last holder.
template <class T>
class ProcessShared {
  public:
    template <class Make>
    static std::shared_ptr<T> Get(Make make) {
        std::lock_guard lock(mu_);
        if (auto held = shared_.lock()) return held;
        std::shared_ptr<T> made = make();
        shared_ = made;
        return made;
    }

  private:
    static inline std::mutex mu_;
    static inline std::weak_ptr<T> shared_;
};

}  // namespace zqk
