#include "fd_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace zqk {

FdWriter::FdWriter(int fd) : fd_(fd) {
    // Its waits are on a thread of their own, which could tell no one that it failed.
    canceller_.MakeNow();
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd))) {
        atOnceFd_ = fd;
    } else if (S_ISFIFO(st.st_mode)) {
        // An open file description of our own, non-blocking, leaves the shared one as it is.
        ownFd_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        atOnceFd_ = ownFd_;
    }
}

FdWriter::~FdWriter() {
    if (ownFd_ >= 0) ::close(ownFd_);
}

bool FdWriter::WriteAtOnce(std::string_view bytes) {
    if (bytes.empty()) return true;
    // A pipe takes up to PIPE_BUF bytes whole or, when it has no room, none.
    if (atOnceFd_ < 0 || bytes.size() > PIPE_BUF) return false;
    const ssize_t n = ::write(atOnceFd_, bytes.data(), bytes.size());
    if (n < 0) return false;
    // Only a full disk takes less; what is left goes as any write would.
    if (static_cast<std::size_t>(n) < bytes.size())
        Write(bytes.substr(static_cast<std::size_t>(n)));
    return true;
}

void FdWriter::Abandon() {
    canceller_.Cancel();
}

int FdWriter::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd room{fd_, POLLOUT, 0};
        if (canceller_.Poll(std::span(&room, 1), -1) != Canceller::Result::Ready) return ECANCELED;
        // A pipe that polls writable takes PIPE_BUF bytes without blocking; more might block.
        const ssize_t n = ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return errno;
        // Nothing taken and no reason given: a file that can grow no more.
        if (n == 0) return ENOSPC;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string DescriptorName(int fd) {
    char path[PATH_MAX];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (n <= 0 || path[0] != '/') return {};
    return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace zqk
