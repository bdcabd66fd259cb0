#pragma once

// The socket calls, as POSIX declares them.
#include <netdb.h>
#include <sys/socket.h>

#include <string>

namespace zqk {

using SocketLength = socklen_t;

// What getaddrinfo's error code rc means.
inline std::string AddressLookupError(int rc) {
    return gai_strerror(rc);
}

}  // namespace zqk
