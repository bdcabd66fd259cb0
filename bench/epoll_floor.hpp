// The floor for many instruments: one child process with one thread that serves N ports with
// epoll, answers "n" as the instrument does and writes each query's two event lines, "@I"
// first as --instances writes them, to its standard output, a pipe drained here.
#pragma once

#include <sys/types.h>

#include <memory>
#include <thread>
#include <vector>

namespace zqk::test {
class HostEnd;
}

namespace zqk::bench {

class EpollFloor {
  public:
    enum class Over { Pty, Tcp };
    // Forks; every host end is open when it returns (on TCP connected, its connection in the
    // backlog until the floor accepts it).
    EpollFloor(Over over, int n);
    ~EpollFloor();
    EpollFloor(const EpollFloor&) = delete;
    EpollFloor& operator=(const EpollFloor&) = delete;

    pid_t Pid() const { return pid_; }
    // The host ends, non-blocking: pseudo-terminals set up as for the instrument, or sockets.
    const std::vector<int>& Hosts() const { return hosts_; }
    double OpenSeconds() const { return openSeconds_; }

  private:
    pid_t pid_ = -1;
    std::vector<int> hosts_;
    std::vector<std::unique_ptr<test::HostEnd>> ptyHosts_;
    int events_ = -1;
    std::thread drain_;
    double openSeconds_ = 0;
};

}  // namespace zqk::bench
