#pragma once

#include <sys/un.h>

#include <string>

namespace zqk {

// The address of a Unix socket at path; throws std::runtime_error naming the control socket
// when the path does not fit.
sockaddr_un UnixAddress(const std::string& path);

// Connects a new non-blocking socket to path: the connected descriptor, or -1 with errno set.
// Never waits: a server that takes no connections (its queue full) gives EAGAIN.
int ConnectUnix(const std::string& path);

}  // namespace zqk
