#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "simulator.hpp"

namespace zqk {

// The control protocol, one command a line: get, set, mute, delay, garble, cut, tick, quit.
// Returns the reply: a last line "ok ..." or "error REASON", after one "FIELD VALUE" line a field
// for a bare "get". quit is called for "quit" after the reply is made.
std::string RunControlCommand(Simulator& simulator, std::string_view line,
                              const std::function<void()>& quit);

}  // namespace zqk
