#pragma once

#include <string>

namespace zqk {

// A virtual serial port: the simulator holds the master end and keeps one slave end open itself,
// so that a host may open, close and reopen the slave path without the master seeing a hang-up.
class PseudoTerminal {
  public:
    // Throws LinkFailure with the reason when no pseudo-terminal can be made, or when
    // linkPath names something other than a symlink.
    explicit PseudoTerminal(const std::string& linkPath = {});
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // A new descriptor of the master end, for a port to own.
    int DupMaster() const;
    // The slave's path (/dev/pts/N) that a host opens.
    const std::string& SlaveName() const { return slaveName_; }
    // The symlink made to it, or empty.
    const std::string& LinkPath() const { return linkPath_; }
    // What a host should open: the symlink when there is one.
    const std::string& HostPath() const { return linkPath_.empty() ? slaveName_ : linkPath_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::string linkPath_;
};

}  // namespace zqk
