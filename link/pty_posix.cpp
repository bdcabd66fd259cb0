#include "pty.hpp"

#include "canceller.hpp"
#include "host_side.hpp"
#include "host_watch.hpp"
#include "instrument_line.hpp"
#include "link_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <stdexcept>

// Tells the library preloaded by `zqk3907-sim host` that this program serves the pseudo-terminals
// and must see them as they are, whatever its file is called. Every program that links the
// ports exports it (see CMakeLists.txt).
extern "C" __attribute__((visibility("default"), used)) const char zqk3907_serves_ports[] =
    "zqk3907-sim";

namespace zqk {

namespace {

LinkFailure NoPty(const std::string& step, int err) {
    return LinkFailure({LinkError::Kind::Pty, step, err, {}});
}

LinkFailure NoLink(const std::string& linkPath, int err, std::string detail = {}) {
    return LinkFailure({LinkError::Kind::Link, linkPath, err, std::move(detail)});
}

// Calls make with names beside path until one is free; returns it, or empty when make fails
// for another reason (errno tells).
template <typename Make>
std::string SpareName(const std::string& path, Make make) {
    for (int n = 0;; ++n) {
        std::string name = path + ".zqk-" + std::to_string(getpid()) + "-" + std::to_string(n);
        if (make(name.c_str()) == 0) return name;
        if (errno != EEXIST) return {};
    }
}

int Exchange(const std::string& a, const std::string& b) {
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

int MoveIfFree(const std::string& from, const std::string& to) {
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

bool IsSymlink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsLinkTo(const std::string& path, const std::string& target) {
    char text[256];
    ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    return n > 0 && std::string(text, static_cast<size_t>(n)) == target;
}

// Puts a symlink to target at linkPath, replacing a symlink there but nothing else. Each step
// is one atomic rename, so whatever another program puts at linkPath meanwhile is never lost:
// what is swapped out is looked at after the swap, and swapped back unless it is a symlink.
void PlaceLink(const std::string& target, const std::string& linkPath) {
    std::string made =
        SpareName(linkPath, [&](const char* name) { return symlink(target.c_str(), name); });
    if (made.empty()) {
        int err = errno;
        throw NoLink(linkPath, err);
    }
    if (MoveIfFree(made, linkPath) == 0) return;
    if (errno != EEXIST || Exchange(made, linkPath) < 0) {
        int err = errno;
        ::unlink(made.c_str());
        throw NoLink(linkPath, err);
    }
    // made now holds what was at linkPath.
    if (IsSymlink(made)) {
        ::unlink(made.c_str());
        return;
    }
    if (Exchange(made, linkPath) == 0) ::unlink(made.c_str());
    throw NoLink(linkPath, 0, "exists and is not a symlink; not replacing it");
}

// Removes linkPath if it is still the symlink to target. It is moved aside first and looked at
// there, so nothing put at linkPath meanwhile is removed: anything else is put back.
void RemoveLink(const std::string& target, const std::string& linkPath) {
    std::string taken =
        SpareName(linkPath, [&](const char* name) { return MoveIfFree(linkPath, name); });
    if (taken.empty()) return;
    if (IsLinkTo(taken, target)) {
        ::unlink(taken.c_str());
    } else {
        MoveIfFree(taken, linkPath);
    }
}

}  // namespace

struct PseudoTerminal::Impl {
    int slave_ = -1;
    // The process's one watch, and ours in it.
    std::shared_ptr<HostWatch> watcher_;
    int watch_ = -1;
    Waker news_;
    int watchError_ = 0;
    int hostOpens_ = 0;
    dev_t slaveDevice_ = 0;
    termios kept_{};
    std::string slaveName_;
    std::string linkPath_;
    std::unique_ptr<HostSide> side_;
};

PseudoTerminal::PseudoTerminal(const std::string& linkPath) : impl_(std::make_unique<Impl>()) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw NoPty("create a pseudo-terminal", errno);
    char name[128];
    // grantpt leaves the slave owned by this user, with the mode devpts was mounted with; others
    // may at most write to it (as the tty group does), which is set before it can be opened.
    struct stat st {};
    if (grantpt(master_) < 0 || ptsname_r(master_, name, sizeof name) != 0 || stat(name, &st) < 0 ||
        ((st.st_mode & 07777 & ~0620u) != 0 && chmod(name, st.st_mode & 0620u) < 0) ||
        unlockpt(master_) < 0) {
        int err = errno;
        ::close(master_);
        throw NoPty("set up the pseudo-terminal", err);
    }
    impl_->slaveName_ = name;
    impl_->slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (impl_->slave_ < 0) {
        int err = errno;
        ::close(master_);
        throw NoPty("open " + impl_->slaveName_, err);
    }
    // A new serial port's state: raw 8-bit bytes at the instrument's rate, no echo.
    termios tio{};
    if (tcgetattr(impl_->slave_, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        static_assert(kInstrumentLine.baud == 9600, "the speed code of the instrument's rate");
        cfsetspeed(&tio, B9600);
        tcsetattr(impl_->slave_, TCSANOW, &tio);
        tcgetattr(impl_->slave_, &impl_->kept_);
    }
    struct stat slave {};
    if (fstat(impl_->slave_, &slave) == 0) impl_->slaveDevice_ = slave.st_rdev;
    // Set up after our own open of the slave: every open seen from now on is a host's.
    try {
        impl_->watcher_ = HostWatch::Shared(impl_->watchError_);
        // Out of descriptors is no system that cannot tell: the port is not to be had then.
        if (!impl_->watcher_ && (impl_->watchError_ == EMFILE || impl_->watchError_ == ENFILE)) {
            throw NoPty("watch " + impl_->slaveName_, impl_->watchError_);
        }
        if (impl_->watcher_) {
            // The loop waits on it from the start: made now, a failure is the opening's.
            impl_->news_.Handle();
            impl_->watch_ = impl_->watcher_->Add(name, impl_->news_, impl_->watchError_);
        }
    } catch (...) {
        ::close(impl_->slave_);
        ::close(master_);
        throw;
    }
    if (linkPath.empty()) return;

    try {
        PlaceLink(impl_->slaveName_, linkPath);
    } catch (...) {
        if (impl_->watch_ >= 0) impl_->watcher_->Remove(impl_->watch_);
        ::close(impl_->slave_);
        ::close(master_);
        throw;
    }
    impl_->linkPath_ = linkPath;
}

PseudoTerminal::~PseudoTerminal() {
    impl_->side_.reset();
    // Only our own link is removed; another run may have taken the name since.
    if (!impl_->linkPath_.empty()) RemoveLink(impl_->slaveName_, impl_->linkPath_);
    if (impl_->watch_ >= 0) impl_->watcher_->Remove(impl_->watch_);
    ::close(impl_->slave_);
    ::close(master_);
}

std::vector<bool> PseudoTerminal::TakeHostChanges() {
    std::vector<bool> changes;
    if (impl_->watch_ < 0) return changes;
    impl_->news_.Take();
    const std::vector<bool> events = impl_->watcher_->Take(impl_->watch_);
    for (std::size_t i = 0; i < events.size(); ++i) {
        const bool before = impl_->hostOpens_ > 0;
        if (events[i]) ++impl_->hostOpens_;
        if (!events[i]) impl_->hostOpens_ = std::max(0, impl_->hostOpens_ - 1);
        const bool now = impl_->hostOpens_ > 0;
        if (now == before) continue;
        if (now) {
            ioctl(impl_->slave_, TIOCEXCL);
        } else {
            ioctl(impl_->slave_, TIOCNXCL);
            // A host that opened since may have been sent its first replies already.
            if (std::find(events.begin() + static_cast<std::ptrdiff_t>(i), events.end(), true) ==
                events.end()) {
                tcflush(impl_->slave_, TCIFLUSH);
            }
        }
        changes.push_back(now);
    }
    return changes;
}

void PseudoTerminal::KeepSettings() {
    tcsetattr(impl_->slave_, TCSANOW, &impl_->kept_);
}

HostSide& PseudoTerminal::Side() {
    if (!impl_->side_) impl_->side_ = std::make_unique<HostSide>(*this);
    return *impl_->side_;
}

int PseudoTerminal::DupMaster() {
    tcgetattr(impl_->slave_, &impl_->kept_);
    return fcntl(master_, F_DUPFD_CLOEXEC, 0);
}

const std::string& PseudoTerminal::SlaveName() const {
    return impl_->slaveName_;
}

const std::string& PseudoTerminal::HostPath() const {
    return impl_->linkPath_.empty() ? impl_->slaveName_ : impl_->linkPath_;
}

dev_t PseudoTerminal::SlaveDevice() const {
    return impl_->slaveDevice_;
}

bool PseudoTerminal::HostPresent() const {
    return impl_->watch_ < 0 || impl_->hostOpens_ > 0;
}

int PseudoTerminal::WatchFd() const {
    return impl_->watch_ < 0 ? -1 : impl_->news_.Handle();
}

int PseudoTerminal::WatchError() const {
    return impl_->watchError_;
}

}  // namespace zqk
