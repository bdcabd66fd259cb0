#pragma once

// The socket calls, as POSIX declares them.
#include <netdb.h>
#include <sys/socket.h>

namespace zqk {

using SocketLength = socklen_t;

}  // namespace zqk
