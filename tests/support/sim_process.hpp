#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Those who start the simulator talk to it through a host end.
#include "host_end.hpp"

namespace zqk::test {

// The simulator built with the tests.
const char* BuiltSimulator();

// The simulator program run as a host's test suite runs it: standard output and error piped.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args)
        : SimProcess(BuiltSimulator(), args) {}
    SimProcess(const std::string& program, const std::vector<std::string>& args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next line of standard output, without its LF; nullopt at its end or after timeout.
    std::optional<std::string> NextLine(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads lines until one starts with prefix and returns it; every line read is kept in Lines.
    std::optional<std::string> WaitFor(
        const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Signal(int signal);
    // Waits for the program to end and returns its exit status (-1 when it did not end).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // All of standard error, once the program has ended.
    std::string Stderr();
    int Pid() const { return pid_; }

    std::vector<std::string> Lines;

  private:
    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
    int status_ = -1;
};

}  // namespace zqk::test
