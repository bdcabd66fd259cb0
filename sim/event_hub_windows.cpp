#include "event_hub.hpp"

namespace zqk {

void EventHub::NameWriter(std::thread&) {
    // Windows 7 has no names for threads; the event writer goes unnamed there.
}

}  // namespace zqk
