#include "pty.hpp"

#include "serial_port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zqk {

namespace {

std::runtime_error Failure(const std::string& what, int err) {
    return std::runtime_error(what + ": " + ErrorMessage(err));
}

}  // namespace

PseudoTerminal::PseudoTerminal(const std::string& linkPath) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw Failure("cannot create a pseudo-terminal", errno);
    char name[128];
    // grantpt leaves the slave owned by this user with mode 0620.
    if (grantpt(master_) < 0 || unlockpt(master_) < 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        int err = errno;
        ::close(master_);
        throw Failure("cannot set up the pseudo-terminal", err);
    }
    slaveName_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0) {
        int err = errno;
        ::close(master_);
        throw Failure("cannot open " + slaveName_, err);
    }
    if (linkPath.empty()) return;

    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        ::close(slave_);
        ::close(master_);
        throw std::runtime_error(linkPath + ": exists and is not a symlink; not replacing it");
    }
    // Made under a temporary name and renamed over, so LINK is never missing or half made.
    std::string temp = linkPath + ".tmp" + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (symlink(slaveName_.c_str(), temp.c_str()) < 0 ||
        rename(temp.c_str(), linkPath.c_str()) < 0) {
        int err = errno;
        ::unlink(temp.c_str());
        ::close(slave_);
        ::close(master_);
        throw Failure(linkPath + ": cannot make the link", err);
    }
    linkPath_ = linkPath;
}

PseudoTerminal::~PseudoTerminal() {
    if (!linkPath_.empty()) {
        char target[256];
        ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        // Only our own link is removed; another run may have taken the name since.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == slaveName_) {
            ::unlink(linkPath_.c_str());
        }
    }
    ::close(slave_);
    ::close(master_);
}

int PseudoTerminal::DupMaster() const {
    return fcntl(master_, F_DUPFD_CLOEXEC, 0);
}

}  // namespace zqk
