#pragma once

#include <string>

#include "zqk_3907.hpp"

namespace zqk::test {

// Why the link's port did not open, as the user reads it; empty when it did.
inline std::string OpenError(const T_zqk_3907& link) {
    auto failure = link.Failure();
    return link.Opened() || !failure ? std::string() : Describe(*failure);
}

// errno of the port's last failure, 0 when there was none.
inline int ErrorOf(const SerialPort& port) {
    auto failure = port.Failure();
    return failure ? failure->err : 0;
}

}  // namespace zqk::test
