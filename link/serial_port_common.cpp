#include "serial_port.hpp"

namespace zqk {

Chunk BufferedPort::Read(int timeoutMs) {
    if (!HasBufferedBytes()) {
        if (const Chunk::Status got = Fill(timeoutMs, false); got != Chunk::Status::Bytes)
            return {got, {}};
    }
    return {Chunk::Status::Bytes, std::span(in_).subspan(inPos_, inLen_ - inPos_)};
}

}  // namespace zqk
