#pragma once

#include <stdexcept>
#include <string>

namespace zqk {

// Every way the link fails, as one value; Describe words it for the user.
struct LinkError {
    enum class Kind {
        Open,      // a port or device that would not open
        Settings,  // a port that kept settings of its own; it is used as it is
        Lost,      // the other end went away: the device unplugged, the peer closed
        Write,     // bytes the line would not take, or a write cut short
        Listen,    // no TCP listener on the address
        Pty,       // no pseudo-terminal
        Link,      // no symlink to the pseudo-terminal
        Side,      // the port cannot be announced to host programs run through `host`
        Watch,     // hosts opening and closing the pseudo-terminal cannot be seen
    };
    Kind kind;
    // What it is about: a port ("COM3 (/dev/ttyS2)"), a device, a path or an address; for Pty,
    // the step that failed ("create a pseudo-terminal").
    std::string subject;
    // errno, or 0 where detail says it all.
    int err = 0;
    // Words that stand for err's, or what was asked for (the line settings).
    std::string detail;

    bool operator==(const LinkError&) const = default;
};

// The message a user reads, naming the subject and the reason.
std::string Describe(const LinkError& error);

// Turns an errno value from a port or device into words a user can act on; files and sockets
// have the system's own (strerror).
std::string ErrorMessage(int err);

// Thrown where a port cannot be had at all.
class LinkFailure : public std::runtime_error {
  public:
    explicit LinkFailure(const LinkError& error) : std::runtime_error(Describe(error)) {}
};

}  // namespace zqk
