#pragma once

// The socket calls, as Winsock declares them.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace zqk {

using SocketLength = int;

}  // namespace zqk
