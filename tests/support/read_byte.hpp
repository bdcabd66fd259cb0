#pragma once

#include <cstdint>

#include "serial_port.hpp"

namespace zqk::test {

// One byte from the port, as a reader that takes a byte at a time: 0 when none came within
// timeoutMs (or the port is gone).
inline std::uint8_t ReadByte(SerialPort& port, int timeoutMs) {
    const Chunk chunk = port.Read(timeoutMs);
    if (!chunk.HasBytes()) return 0;
    port.Consume(1);
    return chunk.bytes[0];
}

}  // namespace zqk::test
