#pragma once

#include <unistd.h>

#include <string>
#include <utility>

#include "host_end.hpp"

namespace zqk::test {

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
    PtyPair() : PtyPair(Open()) {}
    ~PtyPair() { ::close(slave_); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    HostEnd& Host() { return host_; }
    int Master() const { return host_.fd(); }
    int Slave() const { return slave_; }
    const std::string& SlavePath() const { return slavePath_; }

    // The host goes away: the slave side sees a hang-up.
    void CloseMaster() { host_.Close(); }

  private:
    struct Fds {
        int master, slave;
        std::string slavePath;
    };
    static Fds Open();
    explicit PtyPair(Fds fds)
        : host_(fds.master), slave_(fds.slave), slavePath_(std::move(fds.slavePath)) {}

    HostEnd host_;
    int slave_;
    std::string slavePath_;
};

}  // namespace zqk::test
