#include <pthread.h>

#include "event_hub.hpp"

namespace zqk {

void EventHub::NameWriter(std::thread& thread) {
    // Named so that a look at the process's threads tells the event writer from the rest.
    pthread_setname_np(thread.native_handle(), kWriterName);
}

}  // namespace zqk
