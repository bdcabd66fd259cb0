#include "fd_writer.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zqk {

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
