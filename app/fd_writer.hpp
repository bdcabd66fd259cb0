#pragma once

#include <string_view>

#include "canceller.hpp"

namespace zqk {

// Writes to a descriptor that a slow or stopped reader may hold up (a pipe, a FIFO, a terminal)
// without ever blocking for good: each write waits for room, and Abandon ends every wait.
class FdWriter {
  public:
    // Does not take fd over.
    explicit FdWriter(int fd);

    // Writes all of bytes: 0, or the errno of the write that failed (ECANCELED once abandoned).
    int Write(std::string_view bytes);
    // Writes all of bytes when that cannot block (a pipe or FIFO with room, a file, /dev/null);
    // false, with nothing written, when it might.
    bool WriteAtOnce(std::string_view bytes);
    // Safe from any thread; every Write from then on returns false at once.
    void Abandon() { canceller_.Cancel(); }

  private:
    int fd_;
    // A terminal or socket may take part of a write and block for the rest: never at once.
    bool atOnce_;
    Canceller canceller_;
};

}  // namespace zqk
