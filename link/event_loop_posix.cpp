#include <pthread.h>

#include "event_loop.hpp"

namespace zqk {

void EventLoop::NameThread(std::thread& thread) {
    // Named so that a look at the process's threads tells the loop's from the rest.
    pthread_setname_np(thread.native_handle(), kThreadName);
}

}  // namespace zqk
