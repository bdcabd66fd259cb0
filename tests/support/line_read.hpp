#pragma once

#include <algorithm>
#include <chrono>

#include "line_clock.hpp"
#include "zqk_3907.hpp"

namespace zqk::test {

// One line read on the link as a caller that may block does it: each wait on the port for all
// the byte waits left, timed on clock. True when a non-empty line came, which Line then holds.
inline bool ReadLine(T_zqk_3907& link, const LineClock& clock = SteadyLineClock::Instance(),
                     int missed = 0) {
    auto now = clock.Now();
    link.BeginRead(now, missed);
    while (link.Reading()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(link.ReadDeadline() - now).count();
        const Chunk chunk = link.Read(
            link.HasBufferedBytes() ? 0 : static_cast<int>(std::max<decltype(left)>(left, 0)));
        now = clock.Now();
        const bool ranOut = chunk.status == Chunk::Status::TimedOut;
        link.Consume(link.ReceiveBytes(chunk, link.Session(), ranOut, now));
    }
    return link.ReadLine();
}

}  // namespace zqk::test
