#pragma once

#include <string>

namespace zqk {

// Windows has no pseudo-terminals: a virtual null-modem pair (two COM ports) takes their place.
// None is ever made; the constructor says why.
class PseudoTerminal {
  public:
    // Throws LinkFailure.
    explicit PseudoTerminal(const std::string& linkPath = {});

    const std::string& HostPath() const { return path_; }

  private:
    std::string path_;
};

}  // namespace zqk
