#include "event_loop.hpp"

namespace zqk {

void EventLoop::NameThread(std::thread&) {
    // Windows 7 has no names for threads; the loop's go unnamed there.
}

}  // namespace zqk
