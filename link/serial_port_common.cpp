#include "serial_port.hpp"

namespace zqk {

Chunk BufferedPort::Read(int timeoutMs) {
    if (!HasBufferedBytes()) {
        // Only a wait is cut short: a look leaves a wake for the wait it is meant to end.
        if (const Chunk::Status got = Fill(timeoutMs, timeoutMs != 0); got != Chunk::Status::Bytes)
            return {got, {}};
    }
    return {Chunk::Status::Bytes, std::span(*in_).subspan(inPos_, inLen_ - inPos_)};
}

}  // namespace zqk
