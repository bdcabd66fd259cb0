#include "fd_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zqk {

namespace {

bool TakesSmallWritesWhole(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd));
}

}  // namespace

FdWriter::FdWriter(int fd) : fd_(fd), atOnce_(TakesSmallWritesWhole(fd)) {}

bool FdWriter::WriteAtOnce(std::string_view bytes) {
    // A pipe that polls writable takes PIPE_BUF bytes whole, without blocking.
    if (bytes.empty()) return true;
    if (!atOnce_ || bytes.size() > PIPE_BUF) return false;
    pollfd room{fd_, POLLOUT, 0};
    if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) return false;
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return false;
    // Only a full disk takes less; what is left goes as any write would.
    if (static_cast<std::size_t>(n) < bytes.size()) Write(bytes.substr(static_cast<std::size_t>(n)));
    return true;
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

}  // namespace zqk
