/*
 * Words a LinkError for the user. Describe first settles the reason: detail when err is 0, the
 * system's own text for files and sockets, and ErrorMessage's for ports and devices. The kind then
 * decides the sentence around subject and reason.
 */
#include "link_error.hpp"

#include <cerrno>
#include <cstring>

namespace zqk {

std::string ErrorMessage(int err) {
    switch (err) {
        case 0:
            return "no error";
        case ENOENT:
            return "no such device";
        case EACCES:
        case EPERM:
            return "permission denied (is the user in the dialout group?)";
        case EBUSY:
        // A non-blocking flock on a file held elsewhere fails with EWOULDBLOCK, so it reads as a
        // port in use.
        case EWOULDBLOCK:
            return "the port is in use by another program";
        case ENODEV:
        case ENXIO:
            return "no such device (unplugged?)";
        case ENOTTY:
            return "not a serial device";
        case EIO:
            return "input/output error";
        case ETIMEDOUT:
            return "timed out waiting for the line to take a byte (CTS held off?)";
        default:
            return std::strerror(err);
    }
}

std::string Describe(const LinkError& error) {
    // A listener, the pseudo-terminal's set-up and its link are sockets and files: "no such
    // device" would mislead there, so they get the system's own words.
    const bool aboutFiles =
        error.kind == LinkError::Kind::Listen || error.kind == LinkError::Kind::Pty ||
        error.kind == LinkError::Kind::Link || error.kind == LinkError::Kind::Side ||
        error.kind == LinkError::Kind::Watch;
    // For ENOENT, an Open error gives "no such device" here, while a Listen error gives strerror's
    // "No such file or directory".
    const std::string reason = error.err == 0 ? error.detail
                               : aboutFiles   ? std::strerror(error.err)
                                              : ErrorMessage(error.err);
    switch (error.kind) {
        case LinkError::Kind::Open:
            return "cannot open " + error.subject + ": " + reason;
        // Takes detail directly, whatever err is, because here it holds the settings that were
        // asked for.
        case LinkError::Kind::Settings:
            return error.subject + ": the port did not take all the line settings (" +
                   error.detail + "); it is used as it is";
        case LinkError::Kind::Lost:
            return error.subject + ": the line went away (" + reason + ")";
        case LinkError::Kind::Write:
            return error.subject + ": " + reason;
        case LinkError::Kind::Listen:
            return "cannot listen on " + error.subject + ": " + reason;
        case LinkError::Kind::Pty:
            return "cannot " + error.subject + ": " + reason;
        // With err 0 the detail is already the whole explanation, as when something other than a
        // symlink is in the way, so the prefix is left out.
        case LinkError::Kind::Link:
            return error.subject + ": " +
                   (error.err != 0 ? "cannot make the link: " + reason : reason);
        case LinkError::Kind::Side:
            return error.subject +
                   ": programs run through `zqk3907-sim host` will not know this "
                   "port: " +
                   reason;
        case LinkError::Kind::Watch:
            return error.subject + ": cannot see hosts open and close it (" + reason +
                   "): replies go out whether a host has it open or not";
    }
    // Reached only by a value outside the enumerators; having no default lets the compiler warn of
    // a kind left out.
    return reason;
}

}  // namespace zqk
