#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zqk::test {

// Limits for waiting on a real line. Generous: they only keep a broken test from hanging and
// never decide whether a test passes on a slow machine.
inline constexpr auto kLineLimit = std::chrono::seconds(10);

// Waits until at least n bytes can be read from fd without blocking; false past kLineLimit.
// Used to put events in order (the host's bytes have arrived), never to measure time.
bool WaitForInput(int fd, int n);

// The host's end of a serial line or pseudo-terminal, as the tests, the benchmarks and the soak
// play it. Every wait is bounded. Reads go through a buffer of its own: a line read in chunks
// keeps what came after its LF for the next read.
class HostEnd {
  public:
    using Clock = std::chrono::steady_clock;

    // Opens a device path raw, without waiting on reads or writes.
    explicit HostEnd(const std::string& path);
    // Takes fd as it is (a test's pty master, whose settings belong to the device side).
    explicit HostEnd(int fd) : fd_(fd) {}
    ~HostEnd();
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;

    // Throws when the line takes none of the bytes for kLineLimit.
    void Write(std::string_view bytes);
    // Bytes up to and including the next LF; what came so far when the timeout ends first or
    // the line goes away.
    std::string ReadLine(std::chrono::milliseconds timeout = kLineLimit);
    // Exactly n bytes, or what came within the timeout.
    std::string Read(std::size_t n, std::chrono::milliseconds timeout = kLineLimit);
    // Whatever has come, without waiting.
    std::string ReadAvailable();
    // When the first byte of the line ReadLine returned last was read (the call's start when
    // it was here already): a reply's time on the line is from then to ReadLine's return.
    Clock::time_point LineStartedAt() const { return lineStarted_; }

    // The host goes away: the other side sees a hang-up.
    void Close();
    int fd() const { return fd_; }

  private:
    // Reads what comes before the deadline, at most `limit` bytes; false at a time-out, the end
    // of the line or an error.
    bool Fill(Clock::time_point deadline, std::size_t limit);

    int fd_ = -1;
    std::string buffered_;
    Clock::time_point lineStarted_{};
};

}  // namespace zqk::test
