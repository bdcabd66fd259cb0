#include <boost/asio/posix/stream_descriptor.hpp>

#include "line_driver.hpp"

namespace zqk {

// A descriptor of the port's in the loop's epoll set while the watch lives: released at the end,
// never closed, as the port owns it.
class LineDriver::HandleWatch {
  public:
    HandleWatch(boost::asio::io_context& io, WaitHandle handle) : descriptor(io, handle) {}
    ~HandleWatch() { descriptor.release(); }
    HandleWatch(const HandleWatch&) = delete;
    HandleWatch& operator=(const HandleWatch&) = delete;

    boost::asio::posix::stream_descriptor descriptor;
};

void LineDriver::EndWatch::operator()(HandleWatch* watch) const {
    delete watch;
}

LineDriver::Watch LineDriver::MakeWatch(boost::asio::io_context& io, WaitHandle handle) {
    return Watch(new HandleWatch(io, handle));
}

void LineDriver::Await(std::size_t slot, bool write) {
    using Base = boost::asio::posix::descriptor_base;
    slots_[slot].watch->descriptor.async_wait(
        write ? Base::wait_write : Base::wait_read,
        share_.Bind([this, slot, write, serial = slots_[slot].serial](
                        boost::system::error_code ec) { Ended(slot, write, serial, ec); }));
}

}  // namespace zqk
