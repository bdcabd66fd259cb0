#pragma once

#include <chrono>
#include <memory>

#include "outbox.hpp"

namespace zqk {

class WaitSet;

// TcpPort's part on POSIX: the listener and the host's socket, waited on in one set with the
// port's canceller and waker.
struct TcpSockets {
    using Socket = int;
    static constexpr Socket kNone = -1;

    bool HasClient() const { return client != kNone; }

    std::unique_ptr<WaitSet> waits;
    Socket listener = kNone;
    Socket client = kNone;
    // What the host has not taken yet of what was sent.
    Outbox out;
    // What the system still held for the host after the last send.
    int unsent = 0;
    // While out of descriptors the listener is not waited on until then (the end of time: it
    // is); the user is told once until a host gets in again.
    std::chrono::steady_clock::time_point acceptResumes =
        std::chrono::steady_clock::time_point::max();
    bool saidNoDescriptors = false;
};

}  // namespace zqk
