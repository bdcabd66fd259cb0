#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "canceller.hpp"

namespace zqk {

// Writes to a descriptor that a slow or stopped reader may hold up (a pipe, a FIFO, a terminal)
// without ever blocking for good: each write waits for room, and Abandon ends every wait.
class FdWriter {
  public:
    // Does not take fd over.
    explicit FdWriter(int fd);
    ~FdWriter();
    FdWriter(const FdWriter&) = delete;
    FdWriter& operator=(const FdWriter&) = delete;

    // Writes all of bytes: 0, or the errno of the write that failed (ECANCELED once abandoned).
    int Write(std::string_view bytes);
    // Writes all of bytes when that cannot block (a pipe or FIFO with room, a file, /dev/null);
    // false, with nothing written, when it might.
    [[gnu::hot]] bool WriteAtOnce(std::string_view bytes);
    // False for a file or a null device, which take every write without a reader's help.
    bool MayBlock() const { return atOnceFd_ != fd_; }
    // Safe from any thread; every Write from then on returns false at once.
    void Abandon();

  private:
    int fd_;
    // Where WriteAtOnce writes: a file or a null device as it is, a pipe through a non-blocking
    // description of its own; none (-1) for a terminal or socket, which may take part of a
    // write and block for the rest.
    int atOnceFd_ = -1;
    int ownFd_ = -1;
    Canceller canceller_;
    // Windows: the thread in a write that may block, for Abandon to cut it short.
    std::atomic<void*> writer_{nullptr};
};

// The file behind fd as its user would name it (a path), or empty when the system does not say.
std::string DescriptorName(int fd);

}  // namespace zqk
