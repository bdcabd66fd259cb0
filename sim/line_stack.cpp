#include "line_stack.hpp"

#include <utility>

#include "paced_port.hpp"

namespace zqk {

std::unique_ptr<T_zqk_3907> StackLine(std::unique_ptr<SerialPort> system, std::string name,
                                      LineLayers layers, LineFaults& faults) {
    std::unique_ptr<SerialPort> port = std::move(system);
    if (port->IsOpen()) {
        if (layers.pty) {
            port = ServeHostSide(*layers.pty, std::move(port), std::move(layers.observer),
                                 layers.lenientLine);
        }
        if (layers.pace)
            port = std::make_unique<PacedPort>(std::move(port), PacedPort::kByteTime9600);
    }
    port = std::make_unique<FaultyPort>(std::move(port), faults);
    return std::make_unique<T_zqk_3907>(std::move(port), std::move(name));
}

}  // namespace zqk
