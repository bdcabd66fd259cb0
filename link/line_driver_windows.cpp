#include <windows.h>

#include <boost/asio/windows/object_handle.hpp>

#include "line_driver.hpp"

namespace zqk {

// An event of the port's, waited on through a handle of the watch's own to the same event (the
// loop's object_handle closes what it holds; the port keeps its own).
class LineDriver::HandleWatch {
  public:
    HandleWatch(boost::asio::io_context& io, WaitHandle handle) : event(io, Duplicate(handle)) {}

    boost::asio::windows::object_handle event;

  private:
    static HANDLE Duplicate(HANDLE handle) {
        HANDLE own = nullptr;
        const HANDLE self = GetCurrentProcess();
        if (!DuplicateHandle(self, handle, self, &own, SYNCHRONIZE, FALSE, 0))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "cannot wait for the port's event");
        return own;
    }
};

void LineDriver::EndWatch::operator()(HandleWatch* watch) const {
    delete watch;
}

LineDriver::Watch LineDriver::MakeWatch(boost::asio::io_context& io, WaitHandle handle) {
    return Watch(new HandleWatch(io, handle));
}

void LineDriver::Arm(std::size_t slot) {
    Slot& s = slots_[slot];
    if (!s.watch || s.armed) return;
    s.armed = true;
    // An event is set until the port takes what it tells; room to write is no event here.
    s.watch->event.async_wait(share_.Bind([this, slot, serial = s.serial](
                                              boost::system::error_code ec) { Ended(slot, serial, ec); }));
}

}  // namespace zqk
