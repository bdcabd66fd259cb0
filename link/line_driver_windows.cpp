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

void LineDriver::Await(std::size_t slot, bool write) {
    // An event is set until the port takes what it tells; room to write is no event here, and
    // no port names a handle for it.
    slots_[slot].watch->event.async_wait(
        share_.Bind([this, slot, write, serial = slots_[slot].serial](
                        boost::system::error_code ec) { Ended(slot, write, serial, ec); }));
}

}  // namespace zqk
