/*
 * Plays the host on a terminal descriptor, with each wait bounded by a deadline. Fill moves bytes
 * from the descriptor into buffered_, and ReadLine, Read and ReadAvailable take their results from
 * the front of that string, so they can be mixed without losing bytes. Write goes straight to the
 * descriptor.
 */
#include "host_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace zqk::test {

namespace {

using Clock = HostEnd::Clock;

// Large enough for a flood, small enough to keep on the stack.
constexpr std::size_t kChunk = 4096;

// Rounds up, so that 0.4 ms left makes poll wait 1 ms instead of spinning on zero. A deadline gone
// by gives 0, because poll takes a negative time as no limit.
int MillisLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

bool WaitForInput(int fd, int n) {
    const auto deadline = Clock::now() + kLineLimit;
    for (;;) {
        int pending = 0;
        // Counts what the kernel holds for fd without taking it; bytes already in a HostEnd's
        // buffer are not included.
        if (ioctl(fd, FIONREAD, &pending) < 0) return false;
        if (pending >= n) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HostEnd::HostEnd(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    termios tio{};
    bool raw = tcgetattr(fd_, &tio) == 0;
    if (raw) {
        cfmakeraw(&tio);
        // Raw mode gets a call of its own, so it stands even when the line refuses the settings
        // below.
        raw = tcsetattr(fd_, TCSANOW, &tio) == 0;
        // Then as for the instrument: 9600 baud, 7E2, RTS/CTS. A plain pseudo-terminal keeps 8
        // bits without parity and says so with EINVAL; under `zqk3907-sim host` the line is as
        // set.
        tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB | CSTOPB | CRTSCTS;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        tcsetattr(fd_, TCSANOW, &tio);
    }
    if (!raw) {
        // Close may change errno, so it is kept first. The destructor does not run when the
        // constructor throws.
        const int error = errno;
        Close();
        throw std::system_error(error, std::generic_category(), path + ": raw mode");
    }
}

HostEnd::~HostEnd() {
    Close();
}

void HostEnd::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing: the old number may belong to
    // another open file by then.
    fd_ = -1;
}

void HostEnd::Write(std::string_view bytes) {
    auto deadline = Clock::now() + kLineLimit;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            // The limit runs from the last progress: a write that takes 30 s in all passes if no
            // gap exceeds kLineLimit.
            deadline = Clock::now() + kLineLimit;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            throw std::system_error(errno, std::generic_category(), "host write");
        }
        // A line nobody reads would otherwise hang the caller.
        if (Clock::now() > deadline) {
            throw std::system_error(ETIMEDOUT, std::generic_category(), "host write");
        }
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, std::min(MillisLeft(deadline), 100));
    }
}

bool HostEnd::Fill(Clock::time_point deadline, std::size_t limit) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    // True means "try again", not "bytes came": the callers loop with the same deadline.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[kChunk];
    ssize_t got = ::read(fd_, chunk, std::min(sizeof chunk, limit));
    if (got > 0) {
        buffered_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR);
}

std::string HostEnd::ReadLine(std::chrono::milliseconds timeout) {
    lineStarted_ = Clock::now();
    const auto deadline = lineStarted_ + timeout;
    std::size_t searched = 0, lf;
    while ((lf = buffered_.find('\n', searched)) == std::string::npos) {
        // The next search starts at the new bytes: with "ab" buffered and no LF, it goes on from
        // index 2.
        searched = buffered_.size();
        if (!Fill(deadline, kChunk)) return std::exchange(buffered_, {});
        // Only the first bytes into an empty buffer move the start; a line partly here already
        // keeps the call's start.
        if (searched == 0 && !buffered_.empty()) lineStarted_ = Clock::now();
    }
    std::string line = buffered_.substr(0, lf + 1);
    buffered_.erase(0, lf + 1);
    return line;
}

std::string HostEnd::Read(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Asks only for what is missing: n = 5 with 2 buffered reads at most 3, and the rest stays in
    // the kernel.
    while (buffered_.size() < n && Fill(deadline, n - buffered_.size())) {
    }
    std::string got = buffered_.substr(0, n);
    buffered_.erase(0, got.size());
    return got;
}

std::string HostEnd::ReadAvailable() {
    while (Fill(Clock::now(), kChunk)) {
    }
    return std::exchange(buffered_, {});
}

}  // namespace zqk::test
