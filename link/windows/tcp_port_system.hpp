#pragma once

#include <cstdint>

namespace zqk {

// TcpPort's part on Windows: the listener and the host's socket, each with an event set while
// it has news, and whether the host has closed its end (told once there). No <winsock2.h> here:
// a socket is kept as SOCKET's own type, an event as void*, as WSAEVENT is.
struct TcpSockets {
    using Socket = std::uintptr_t;
    // INVALID_SOCKET.
    static constexpr Socket kNone = ~Socket{0};

    bool HasClient() const { return client != kNone; }

    Socket listener = kNone;
    Socket client = kNone;
    void* listenEvent = nullptr;
    void* clientEvent = nullptr;
    bool clientClosed = false;
};

}  // namespace zqk
