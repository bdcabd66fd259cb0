#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string_view>

#include "fixed_random.hpp"
#include "line_stack.hpp"
#include "manual_time.hpp"
#include "recorded_events.hpp"
#include "scripted_port.hpp"
#include "simulator.hpp"

namespace zqk::test {

// The simulator on a scripted line, stepped by the test; its time stands still until the test
// moves it on.
class ScriptedSimulator : public testing::Test {
  protected:
    ScriptedSimulator() {
        auto scripted = std::make_unique<ScriptedPort>();
        port = scripted.get();
        simulator.Attach(StackLine(std::move(scripted), "COM1", {}, simulator.Faults()));
    }

    // Sends lines from the host and runs one poll step for each.
    void Host(std::initializer_list<std::string_view> lines) {
        for (auto line : lines) {
            port->Bytes(line);
            simulator.PollStep();
        }
    }

    ManualTime time;
    RecordedEvents events;
    Simulator simulator{events, std::make_unique<FixedRandom>(), Simulator::Options{},
                        std::make_unique<FixedRandom>(), time};
    ScriptedPort* port = nullptr;
};

}  // namespace zqk::test
