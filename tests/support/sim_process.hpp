#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zqk::test {

// The simulator program run as a host's test suite runs it: standard output and error piped.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args);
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

// The host's end of a serial line: a device path opened raw.
class HostEnd {
  public:
    explicit HostEnd(const std::string& path);
    ~HostEnd();
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    void Write(const std::string& bytes);
    // Bytes up to and including the next LF; what came so far when the timeout ends first.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Exactly n bytes, or what came within 10 s.
    std::string Read(std::size_t n);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace zqk::test
