#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "simulator.hpp"

namespace zqk {

// One line of a scenario file: a control command and when it runs, in seconds from the port's
// opening at the instrument's own speed.
struct ScenarioStep {
    double at = 0;
    std::string command;
    int line = 0;
};

// A scenario that cannot be run; the message names the line and what is wrong with it.
class ScenarioError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The steps of a scenario's text: "SECONDS COMMAND..." a line, times in order; blank lines and
// lines starting with '#' are left out. Every command is checked as the control protocol would
// take it. Throws ScenarioError ("line N: ...").
std::vector<ScenarioStep> ParseScenario(std::string_view text);
// The same for a file; an unreadable one is a ScenarioError too.
std::vector<ScenarioStep> LoadScenario(const std::string& path);

// Runs the steps on a thread of its own, each at its time (scaled by speed, as the measurement
// clock is) from `start`, as if it came on the control socket; told as a scenario's. A step at
// the time of a clock tick comes after it, so that a seeded run repeats exactly. A command's
// error reply goes to `say`. Stops at the end, or when destroyed.
class ScenarioRunner {
  public:
    ScenarioRunner(Simulator& simulator, std::vector<ScenarioStep> steps, double speed,
                   std::chrono::steady_clock::time_point start, std::function<void()> quit,
                   std::function<void(const std::string&)> say);
    ~ScenarioRunner();
    ScenarioRunner(const ScenarioRunner&) = delete;
    ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  private:
    void Run();

    Simulator& simulator_;
    const std::vector<ScenarioStep> steps_;
    const double speed_;
    const std::chrono::steady_clock::time_point start_;
    const std::function<void()> quit_;
    const std::function<void(const std::string&)> say_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace zqk
