// Loaded into a host program by `zqk3907-sim host`: on the simulator's pseudo-terminals the host
// gets a serial port's behaviour. Every setting a UART takes is accepted and read back as set
// (a pseudo-terminal itself runs 8 bits without parity), the modem lines exist and follow the
// simulator, and the host's settings and lines reach the simulator. Every other descriptor is
// left to the C library.
#include <stdarg.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "line_overlay.hpp"
#include "port_state.hpp"
#include "side_client.hpp"

using namespace zqk::host;

#define ZQK_EXPORT extern "C" __attribute__((visibility("default")))

ZQK_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Bypassed() || !Interesting(request)) return R().ioctl(fd, request, arg);
    if (request == TIOCMIWAIT) {
        int rc = WaitForModemChange(fd, static_cast<int>(reinterpret_cast<long>(arg)));
        if (rc != -2) return rc;
        return R().ioctl(fd, request, arg);
    }
    {
        Hold hold;
        if (std::shared_ptr<Port> port = Find(fd, hold)) {
            bool handled = false;
            int rc = IoctlOnPort(*port, fd, request, arg, handled, hold);
            if (handled) return rc;
        }
    }
    return R().ioctl(fd, request, arg);
}

ZQK_EXPORT int tcgetattr(int fd, termios* t) {
    int rc = R().tcgetattr(fd, t);
    if (rc != 0 || Bypassed()) return rc;
    Hold hold;
    if (std::shared_ptr<Port> port = Find(fd, hold); port && port->set) {
        Overlay(*port, *t);
        // Read back exactly as set: a program such as stty compares the whole record.
        t->c_ospeed = port->cflag & (CBAUD | CBAUDEX);
        t->c_ispeed = port->ispeed;
    }
    return rc;
}

ZQK_EXPORT int tcsetattr(int fd, int action, const termios* t) {
    if (Bypassed() || t == nullptr) return R().tcsetattr(fd, action, t);
    Hold hold;
    std::shared_ptr<Port> port = Find(fd, hold);
    if (port == nullptr) return R().tcsetattr(fd, action, t);
    termios adjusted = *t;
    adjusted.c_cflag = PtyCflag(adjusted.c_cflag);
    int rc = R().tcsetattr(fd, action, &adjusted);
    if (rc == 0) {
        const speed_t out = cfgetospeed(t);
        const speed_t in = cfgetispeed(t);
        // The input speed is the C library's own field; the flags stay as the program set them.
        const tcflag_t cflag = (t->c_cflag & ~(CBAUD | CBAUDEX)) | out;
        Remember(*port, S().fds[fd], cflag, t->c_iflag, BaudOf(in ? in : out), BaudOf(out), hold);
        port->ispeed = in;
    }
    return rc;
}

ZQK_EXPORT int tcflush(int fd, int queue) {
    int rc = R().tcflush(fd, queue);
    if (rc == 0 || Bypassed()) return rc;
    Hold hold;
    return Find(fd, hold) ? 0 : rc;
}

ZQK_EXPORT int tcdrain(int fd) {
    int rc = R().tcdrain(fd);
    if (rc == 0 || Bypassed()) return rc;
    Hold hold;
    return Find(fd, hold) ? 0 : rc;
}

ZQK_EXPORT int tcsendbreak(int fd, int duration) {
    if (!Bypassed()) {
        Hold hold;
        if (Find(fd, hold)) return 0;
    }
    return R().tcsendbreak(fd, duration);
}

ZQK_EXPORT int close(int fd) {
    if (tInside || Bypassed()) return R().close(fd);
    Hold hold;
    ForgetSocket(fd);
    // A port this program only read and wrote: its close is told too, so that the port is new
    // and free for the next open.
    Known(fd, hold);
    Releasing(fd);
    const int rc = R().close(fd);
    Closed(fd, hold);
    return rc;
}

// Closing a range of the program's descriptors leaves our sockets open: they are ours.
ZQK_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    if (Bypassed()) return R().close_range(first, last, flags);
    Hold hold;
    std::vector<unsigned> kept;
    for (auto& [device, port] : S().ports) {
        if (Ours(*port)) kept.push_back(static_cast<unsigned>(port->socket));
    }
    std::sort(kept.begin(), kept.end());
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        for (auto& [fd, device] : S().fds) {
            if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) {
                R().ioctl(fd, TIOCNXCL);
            }
        }
    }
    int rc = 0;
    unsigned from = first;
    for (unsigned socket : kept) {
        if (socket < from || socket > last) continue;
        if (socket > from && R().close_range(from, socket - 1, flags) != 0) rc = -1;
        from = socket + 1;
    }
    if (from <= last && R().close_range(from, last, flags) != 0) rc = -1;
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        std::vector<int> gone;
        for (const auto& [fd, device] : S().fds) {
            if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last)
                gone.push_back(fd);
        }
        for (int fd : gone) Closed(fd, hold);
    }
    return rc;
}

ZQK_EXPORT void closefrom(int lowfd) {
    close_range(static_cast<unsigned>(std::max(lowfd, 0)), ~0u, 0);
}

// A descriptor made a copy of another is on the same port, or on none; one that a copy
// replaces is closed.
namespace {

void Copied(int from, int to, Hold& hold) {
    State& state = S();
    if (Known(from, hold)) {
        const dev_t device = state.fds[from];
        // Replaced first: a port's descriptor copied over another of the same port closes none.
        if (auto old = state.fds.find(to); old != state.fds.end() && old->second != device)
            Closed(to, hold);
        state.fds[to] = device;
        return;
    }
    Closed(to, hold);
}

}  // namespace

ZQK_EXPORT int dup(int fd) {
    const int rc = R().dup(fd);
    if (rc < 0 || Bypassed()) return rc;
    Hold hold;
    if (Known(fd, hold)) S().fds[rc] = S().fds[fd];
    return rc;
}

ZQK_EXPORT int dup2(int from, int to) {
    if (Bypassed() || tInside) return R().dup2(from, to);
    Hold hold;
    ForgetSocket(to);
    if (Known(to, hold) && !Known(from, hold)) Releasing(to);
    const int rc = R().dup2(from, to);
    if (rc >= 0 && from != to) Copied(from, to, hold);
    return rc;
}

ZQK_EXPORT int dup3(int from, int to, int flags) {
    if (Bypassed() || tInside) return R().dup3(from, to, flags);
    Hold hold;
    ForgetSocket(to);
    if (Known(to, hold) && !Known(from, hold)) Releasing(to);
    const int rc = R().dup3(from, to, flags);
    if (rc >= 0) Copied(from, to, hold);
    return rc;
}
