#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace zqk::test {

// Limits for waiting on a real line. Generous: they only keep a broken test from hanging and
// never decide whether a test passes on a slow machine.
inline constexpr auto kLineLimit = std::chrono::seconds(10);

// Waits until at least n bytes can be read from fd without blocking; false past kLineLimit.
// Used to put events in order (the host's bytes have arrived), never to measure time.
inline bool WaitForInput(int fd, int n) {
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    for (;;) {
        int pending = 0;
        if (ioctl(fd, FIONREAD, &pending) < 0) return false;
        if (pending >= n) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline void WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n < 0) throw std::runtime_error(std::string("host write: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads n bytes from fd; returns fewer only when they did not come within kLineLimit.
inline std::string ReadBytes(int fd, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    std::string got;
    while (got.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[256];
        ssize_t r = ::read(fd, chunk, std::min(sizeof chunk, n - got.size()));
        if (r > 0) got.append(chunk, static_cast<std::size_t>(r));
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    return got;
}

// Closes its descriptor when it goes.
class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// A pseudo-terminal pair made by a test. The master is the host's end of the line; the slave
// path is the device a link opens. The test keeps the slave open too, to read its settings.
class PtyPair {
  public:
    PtyPair() {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) < 0) {
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        }
        // A simulator the test starts must not inherit them, or closing them here would not
        // end its line.
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) {
            throw std::runtime_error(std::string("ptsname: ") + std::strerror(errno));
        }
        slavePath_ = name;
    }
    ~PtyPair() {
        CloseMaster();
        ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int Master() const { return master_; }
    int Slave() const { return slave_; }
    const std::string& SlavePath() const { return slavePath_; }

    // The host goes away: the slave side sees a hang-up.
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

}  // namespace zqk::test
