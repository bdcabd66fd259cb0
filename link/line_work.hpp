#pragma once

#include <chrono>

#include "line_clock.hpp"

namespace zqk {

// One line's work as a driver runs it: each run does all that is due by now without waiting
// (it reads what the port holds with Read(0), hands the port what is to be sent, tells what
// happened) and says what the driver is to wait for before the next run. A driver never runs
// one line's work twice at once.
class LineWork {
  public:
    using Clock = LineClock::Clock;

    // A driver also runs the work once the port has written all it held (its Waits say holding
    // no more), so that work that waits for its bytes to be out goes on then.
    struct Wait {
        // The next run at the latest; max() when only the port's input or a poke brings it.
        Clock::time_point until = Clock::time_point::max();
        // Whether what arrives on the port (bytes, a failure, a new host) brings the next run
        // sooner.
        bool input = true;
    };

    virtual ~LineWork() = default;
    [[gnu::hot]] virtual Wait Run() = 0;
};

}  // namespace zqk
