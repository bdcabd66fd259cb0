#pragma once

#include <memory>
#include <string>

#include "link_error.hpp"
#include "outbox.hpp"

namespace zqk {

class WaitSet;

// SystemSerialPort's part on POSIX: the port's descriptor, waited on in one set with the port's
// canceller and waker.
struct SerialDevice {
    // errno's.
    using ErrorCode = int;
    static LinkError Failure(LinkError::Kind kind, std::string subject, ErrorCode err) {
        return {kind, std::move(subject), err, {}};
    }

    bool IsOpen() const { return fd >= 0; }

    std::unique_ptr<WaitSet> waits;
    int fd = -1;
    // What the line has not taken yet of what was sent.
    Outbox out;
    // A pseudo-terminal: no modem lines, and always 8 bits without parity.
    bool isPty = false;
    // WaitForInput found the port readable: one wait a readiness, not one more before the read.
    bool readable = false;
};

}  // namespace zqk
