#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host_news.hpp"
#include "serial_port.hpp"

namespace zqk {

class HostSide;

// A virtual serial port: the simulator holds the master end and keeps one slave end open itself,
// so that a host may open, close and reopen the slave path without the master seeing a hang-up.
// Pseudo-terminals are Linux's: on Windows, which has none to serve, the constructor throws
// LinkFailure saying so (a virtual null-modem pair takes their place), and nothing else is had.
class PseudoTerminal {
  public:
    // Throws LinkFailure with the reason when no pseudo-terminal can be made, or when
    // linkPath names something other than a symlink.
    explicit PseudoTerminal(const std::string& linkPath = {});
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // A new descriptor of the master end, for a port to own. The slave's settings as they are
    // now are kept: a port sets up its end, which is no host's doing (see KeepSettings).
    int DupMaster();
    // The master end itself, to wait on beside the port that owns a descriptor of it.
    int MasterFd() const { return master_; }
    // The slave's path (/dev/pts/N) that a host opens.
    const std::string& SlaveName() const;
    // What a host should open: the symlink when there is one.
    const std::string& HostPath() const;
    // The slave's device number, which names the port to host programs run through `host`.
    dev_t SlaveDevice() const;

    // Hosts come and go by opening and closing the slave; the system tells of each. Returns the
    // changes since the last call between no host and a host (true: a host came), in order.
    // As one comes, the slave is made exclusive, so that no second program (but root's) opens
    // it; as the last goes, its unread input is dropped, unless the next host has come by the
    // time this is known: then what was sent may be its own. Its settings stay as the hosts
    // left them, as a serial port's do. Not thread-safe; one port calls it.
    std::vector<bool> TakeHostChanges();
    // Whether a host has the slave open; true, as before, where the system cannot tell.
    bool HostPresent() const;
    // Readable when TakeHostChanges has news; -1 where the system cannot tell.
    int WatchFd() const;
    // Why the system cannot tell (an errno), 0 when it can.
    int WatchError() const;
    // Puts back the slave's settings as they were before the last port set up its end: a new
    // port's at first, then as the hosts left them.
    void KeepSettings();

    // The side channel for programs run through `zqk3907-sim host`, served from the first call
    // to the end. Not thread-safe; the owner calls it.
    HostSide& Side();

  private:
    // The system's part: the slave, the watch, the names (pty_posix.cpp, pty_windows.cpp).
    struct Impl;
    // Kept here, as every wait of the port that serves it looks at it.
    int master_ = -1;
    std::unique_ptr<Impl> impl_;
};

// The line on pty's master end as a null-modem cable carries it to the host (PtyLinePort), over
// port, the system's port on that end; observer hears of the hosts. With lenientLine, a host
// whose settings differ gets the bytes untouched.
std::unique_ptr<SerialPort> ServeHostSide(PseudoTerminal& pty, std::unique_ptr<SerialPort> port,
                                          HostObserver observer, bool lenientLine);

}  // namespace zqk
