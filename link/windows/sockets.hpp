#pragma once

// The socket calls, as Winsock declares them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "windows_error.hpp"

namespace zqk {

using SocketLength = int;

// What getaddrinfo's error code rc means.
inline std::string AddressLookupError(int rc) {
    return WindowsErrorMessage(static_cast<unsigned long>(rc));
}

}  // namespace zqk
