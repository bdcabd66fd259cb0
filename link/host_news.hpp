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
        Overrun,   // a receiver on the line was full and dropped the oldest bytes
        Notice,    // something the user should know of the port itself, in text
    };
    Kind kind;
    side::LineSettings line{};
    std::string text{};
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
        case HostNews::Kind::Notice:
            return news.text;
        case HostNews::Kind::Overrun:
            return "the line's bytes overran a receiver's buffer of " +
                   std::to_string(kReceiverHolds) +
                   " bytes, as a slow line rate makes one byte many: the oldest were dropped";
    }
    return side::Describe(news.line);
}

// News the user is to see as an error: the line does not carry bytes as sent.
inline bool IsTrouble(const HostNews& news) {
    return news.kind == HostNews::Kind::Mismatch || news.kind == HostNews::Kind::Overrun;
}

// Called from the port's threads, in the order things happened; must not block.
using HostObserver = std::function<void(const HostNews&)>;

}  // namespace zqk
