#pragma once

#include <functional>
#include <string>

#include "side_channel.hpp"
#include "uart_model.hpp"

namespace zqk {

// What a port learns about the host at the other end of the line.
struct HostNews {
    enum class Kind {
        Attached,  // a host opened the port or connected
        Detached,  // it closed the port or went away
        Refused,   // a second host was turned away while one had the line
        LineSet,   // the host set its line (known through `zqk3907-sim host`)
        Mismatch,  // ... to settings other than the instrument's
    };
    Kind kind;
    side::LineSettings line{};
};

// As the events say it: "attached", "detached", "refused", "9600 7E2 rtscts".
inline std::string HostText(const HostNews& news) {
    switch (news.kind) {
        case HostNews::Kind::Attached:
            return "attached";
        case HostNews::Kind::Detached:
            return "detached";
        case HostNews::Kind::Refused:
            return "refused";
        case HostNews::Kind::LineSet:
            break;
        case HostNews::Kind::Mismatch:
            return MismatchMessage(news.line);
    }
    return side::Describe(news.line);
}

// Called from the port's threads, in the order things happened; must not block.
using HostObserver = std::function<void(const HostNews&)>;

}  // namespace zqk
