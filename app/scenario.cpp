/*
 * Reads a scenario of timed control commands and plays it against a simulator. Parsing throws at
 * the first bad line, so no part of a faulty text comes back as steps. The runner's thread sleeps
 * until each step is due, lets the simulator catch up on its ticks and then runs the command. mu_
 * guards stop_, through which the destructor cuts a sleep short.
 */
#include "scenario.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "control.hpp"
#include "text_forms.hpp"

namespace zqk {

namespace {

// A year: far more than any test runs, few enough that no time overflows the clock.
constexpr double kLongestScenario = 365.0 * 24 * 3600;

std::string LineError(int line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

std::vector<ScenarioStep> ParseScenario(std::string_view text) {
    std::vector<ScenarioStep> steps;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        const auto space = line.find_first_of(" \t");
        const std::string_view time = line.substr(0, space);
        std::string_view command;
        if (space != std::string_view::npos) {
            command = line.substr(space);
            // Only blanks after the time leave nothing to find: min turns npos into the full
            // length, and the empty command is refused below.
            command.remove_prefix(std::min(command.find_first_not_of(" \t"), command.size()));
        }
        double at = 0;
        auto [stop, err] =
            std::from_chars(time.data(), time.data() + time.size(), at, std::chars_format::fixed);
        // The whole word must be a number: 1e3 stops at the e in fixed form, and 2.5s at the s.
        // from_chars also reads inf and nan, which isfinite turns away.
        if (err != std::errc() || stop != time.data() + time.size() || !std::isfinite(at) ||
            at < 0 || at > kLongestScenario) {
            throw ScenarioError(
                LineError(number, "'" + EscapeText(time) + "' is not a time: seconds from 0 to " +
                                      std::to_string(int(kLongestScenario)) + ", such as 2.5"));
        }
        if (!steps.empty() && at < steps.back().at) {
            throw ScenarioError(LineError(
                number, "time " + std::string(time) + " comes before the time of line " +
                            std::to_string(steps.back().line) + ": the lines go in order of time"));
        }
        if (command.empty()) throw ScenarioError(LineError(number, "no command after the time"));
        if (auto why = CheckControlCommand(command)) throw ScenarioError(LineError(number, *why));
        steps.push_back({at, std::string(command), number});
    }
    return steps;
}

std::vector<ScenarioStep> LoadScenario(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ScenarioError(path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw ScenarioError(path + ": cannot be read");
    try {
        return ParseScenario(text.str());
    } catch (const ScenarioError& e) {
        throw ScenarioError(path + " " + e.what());
    }
}

ScenarioRunner::ScenarioRunner(Simulator& simulator, std::vector<ScenarioStep> steps, double speed,
                               std::chrono::steady_clock::time_point start,
                               std::function<void()> quit,
                               std::function<void(const std::string&)> say)
    : simulator_(simulator),
      steps_(std::move(steps)),
      speed_(speed),
      start_(start),
      quit_(std::move(quit)),
      say_(std::move(say)),
      thread_(&ScenarioRunner::Run, this) {}

ScenarioRunner::~ScenarioRunner() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    // A command already running is finished before join returns. say_ is called on that thread, so
    // it must not destroy the runner.
    thread_.join();
}

// Due times count from start_, not from the step before, so that delays do not add up: at speed 2
// a step at 5 runs 2.5 seconds in.
void ScenarioRunner::Run() {
    for (const ScenarioStep& step : steps_) {
        // Rounded, not cut: step k/speed falls no earlier than the clock's tick k.
        const auto due = start_ + std::chrono::round<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(step.at / speed_));
        {
            std::unique_lock lock(mu_);
            // True only when stopped. A step whose time has passed does not sleep: late steps run
            // one after another until the schedule is met again.
            if (wake_.wait_until(lock, due, [&] { return stop_; })) return;
        }
        // The ticks due by now first, whichever thread would have been quicker.
        simulator_.RunDueTicks();
        const std::string reply = RunControlCommand(simulator_, step.command, quit_, true);
        if (reply.starts_with("error ")) {
            // An error does not end the scenario; substr drops the six characters of the prefix.
            say_("scenario line " + std::to_string(step.line) + ": " + reply.substr(6));
        }
    }
}

}  // namespace zqk
