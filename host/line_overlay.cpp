// The line a host sees: its settings, read back as set, and its modem lines, which follow the
// simulator.
#include "line_overlay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "side_client.hpp"

namespace zqk::host {

namespace {

// The kernel's own records behind TCGETS and TCGETS2, which differ from the C library's.
constexpr int kKernelNccs = 19;
// Host buffers behind the raw ioctl have just this layout and size; a cast to the C library's
// larger termios would read or write past their end.
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelNccs];
};

// The same record with the speeds as plain numbers. Its size is part of the request codes below,
// so a changed field would change those codes too.
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelNccs];
    speed_t c_ispeed, c_ospeed;
};

constexpr unsigned long kGets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr unsigned long kSetsW2 = _IOW('T', 0x2C, KernelTermios2);
constexpr unsigned long kSetsF2 = _IOW('T', 0x2D, KernelTermios2);
// The speed code that says the rate is no B constant but stands as a number in c_ospeed or
// c_ispeed.
constexpr tcflag_t kBother = 0010000;
// CIBAUD holds the input speed's code this many bits above the output's in c_cflag.
constexpr int kInputSpeedShift = 16;

}  // namespace

// An unlisted code gives 0, the same as B0, so a caller cannot tell the two apart.
unsigned BaudOf(speed_t code) {
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B0, 0},
                 {B50, 50},
                 {B75, 75},
                 {B110, 110},
                 {B134, 134},
                 {B150, 150},
                 {B200, 200},
                 {B300, 300},
                 {B600, 600},
                 {B1200, 1200},
                 {B1800, 1800},
                 {B2400, 2400},
                 {B4800, 4800},
                 {B9600, 9600},
                 {B19200, 19200},
                 {B38400, 38400},
                 {B57600, 57600},
                 {B115200, 115200},
                 {B230400, 230400},
                 {B460800, 460800},
                 {B500000, 500000},
                 {B576000, 576000},
                 {B921600, 921600},
                 {B1000000, 1000000},
                 {B1152000, 1152000},
                 {B1500000, 1500000},
                 {B2000000, 2000000},
                 {B2500000, 2500000},
                 {B3000000, 3000000},
                 {B3500000, 3500000},
                 {B4000000, 4000000}};
    for (const auto& row : table)
        if (row.code == code) return row.baud;
    return 0;
}

// Derives the settings from the stored flags. Only the output speed goes in, so a change of ibaud
// alone leaves the result equal.
LineSettings Port::Line() const {
    LineSettings line;
    line.baud = obaud;
    switch (cflag & CSIZE) {
        case CS5:
            line.dataBits = 5;
            break;
        case CS6:
            line.dataBits = 6;
            break;
        case CS7:
            line.dataBits = 7;
            break;
        default:
            line.dataBits = 8;
            break;
    }
    if (cflag & PARENB) {
        // CMSPAR turns odd into mark and even into space: PARENB with CMSPAR but no PARODD gives
        // 'S'.
        line.parity =
            (cflag & CMSPAR) ? ((cflag & PARODD) ? 'M' : 'S') : ((cflag & PARODD) ? 'O' : 'E');
    }
    line.stopBits = (cflag & CSTOPB) ? 2 : 1;
    line.rtscts = (cflag & CRTSCTS) != 0;
    line.xonxoff = (iflag & (IXON | IXOFF)) != 0;
    return line;
}

// Rebuilds from told the flags that Line() takes apart. told must hold a value; when the
// terminal's record can't be read, the port stays unset.
void Adopt(Port& port, int fd) {
    termios t{};
    if (R().tcgetattr(fd, &t) != 0) return;
    const LineSettings& line = *port.told;
    // Speed codes come from the terminal's own record, framing from told, because PtyCflag keeps
    // the framing from ever reaching the terminal.
    tcflag_t cflag = (t.c_cflag & (CBAUD | CBAUDEX | CIBAUD)) | (line.dataBits == 5   ? CS5
                                                                 : line.dataBits == 6 ? CS6
                                                                 : line.dataBits == 7 ? CS7
                                                                                      : CS8);
    if (line.parity != 'N') cflag |= PARENB;
    if (line.parity == 'O' || line.parity == 'M') cflag |= PARODD;
    if (line.parity == 'M' || line.parity == 'S') cflag |= CMSPAR;
    if (line.stopBits == 2) cflag |= CSTOPB;
    if (line.rtscts) cflag |= CRTSCTS;
    // From here Overlay shows these flags to the host, and Remember compares against them instead
    // of treating the port as new.
    port.set = true;
    port.cflag = cflag;
    port.iflag = t.c_iflag;
    port.ibaud = port.obaud = line.baud;
    port.ispeed = cfgetispeed(&t);
}

namespace {

// The lines the host reads: its own RTS and DTR, and the simulator's RTS as CTS and its DTR as
// DSR and CD, on while it serves the port.
int ModemBits(Port& port, dev_t device, Hold& hold) {
    int bits = (port.rts ? TIOCM_RTS : 0) | (port.dtr ? TIOCM_DTR : 0);
    if (Reached(port, device, hold) && port.served) bits |= TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    return bits;
}

// Records both lines even when the simulator can't be reached. The message carries the two
// together, so callers pass the full state, not just the line that changed.
void SetModem(Port& port, dev_t device, bool rts, bool dtr, Hold& hold) {
    port.modemSet = true;
    port.rts = rts;
    port.dtr = dtr;
    if (Reached(port, device, hold)) Say(port, zqk::side::ModemMessage(rts, dtr), hold);
}

}  // namespace

void Remember(Port& port, dev_t device, tcflag_t cflag, tcflag_t iflag, unsigned ibaud,
              unsigned obaud, Hold& hold) {
    const bool known = port.set;
    // Taken before the fields below are overwritten, or there would be nothing to compare with.
    const LineSettings before = port.Line();
    port.set = true;
    // Overlay clears just this mask before it adds the stored bits; a bit from outside it would
    // show as set on every later read.
    port.cflag = cflag & kKeptCflag;
    port.iflag = iflag;
    port.ibaud = ibaud;
    port.obaud = obaud;
    // The first setting is told even if it equals the defaults; after that, setting the same 9600
    // baud line twice sends nothing the second time.
    if ((!known || !(before == port.Line())) && Reached(port, device, hold)) {
        Say(port, zqk::side::LineMessage(port.Line()), hold);
    }
}

// For example, CS7 | PARENB | CSTOPB becomes CS8 | CSTOPB: stop bits, flow control and speed pass
// through.
tcflag_t PtyCflag(tcflag_t cflag) {
    return (cflag & ~kPtyRefuses) | CS8;
}

namespace {

// Sets the kernel's record through the real call with what a pseudo-terminal takes.
template <typename T>
int SetKernel(int fd, unsigned long request, const T* wanted) {
    // A copy, because the callers still need the host's own flags for Remember afterwards.
    T adjusted = *wanted;
    adjusted.c_cflag = PtyCflag(adjusted.c_cflag);
    return R().ioctl(fd, request, &adjusted);
}

}  // namespace

int IoctlOnPort(Port& port, int fd, unsigned long request, void* arg, bool& handled, Hold& hold) {
    handled = true;
    // Find must have recorded fd already: operator[] would otherwise add an entry with device 0.
    const dev_t device = S().fds[fd];
    switch (request) {
        case TCGETS: {
            int rc = R().ioctl(fd, request, arg);
            if (rc == 0) Overlay(port, *static_cast<KernelTermios*>(arg));
            return rc;
        }
        case TCSETS:
        case TCSETSW:
        case TCSETSF: {
            const auto* t = static_cast<const KernelTermios*>(arg);
            int rc = SetKernel(fd, request, t);
            // The records change only once the kernel has accepted the call, so a failed set
            // leaves the old settings to be read back.
            if (rc == 0) {
                const speed_t out = t->c_cflag & (CBAUD | CBAUDEX);
                // A zero input code means "as the output": B9600 with no CIBAUD bits gives 9600
                // both ways.
                const speed_t in = (t->c_cflag & CIBAUD) >> kInputSpeedShift;
                Remember(port, device, t->c_cflag, t->c_iflag, BaudOf(in ? in : out), BaudOf(out),
                         hold);
                port.ispeed = in ? in : out;
            }
            return rc;
        }
        default:
            break;
    }
    if (request == kGets2) {
        int rc = R().ioctl(fd, request, arg);
        // Until a host has set the line, ibaud and obaud are 0 and must not replace the speeds the
        // kernel reported.
        if (rc == 0 && port.set) {
            auto* t = static_cast<KernelTermios2*>(arg);
            Overlay(port, *t);
            t->c_ispeed = port.ibaud;
            t->c_ospeed = port.obaud;
        }
        return rc;
    }
    if (request == kSets2 || request == kSetsW2 || request == kSetsF2) {
        const auto* t = static_cast<const KernelTermios2*>(arg);
        int rc = SetKernel(fd, request, t);
        if (rc == 0) {
            const speed_t out = t->c_cflag & (CBAUD | CBAUDEX);
            const speed_t in = (t->c_cflag & CIBAUD) >> kInputSpeedShift;
            // With kBother and c_ospeed 250000 the rate is 250000, which no B constant names. A
            // zero input code then follows that number too.
            const unsigned obaud = out == kBother ? t->c_ospeed : BaudOf(out);
            const unsigned ibaud = in == kBother ? t->c_ispeed : in ? BaudOf(in) : obaud;
            Remember(port, device, t->c_cflag, t->c_iflag, ibaud, obaud, hold);
            port.ispeed = in ? in : out;
        }
        return rc;
    }
    // Only the TIOCM requests may dereference this; the break requests can carry a plain number in
    // arg.
    int* bits = static_cast<int*>(arg);
    switch (request) {
        case TIOCMGET:
            *bits = ModemBits(port, device, hold);
            return 0;
        case TIOCMSET:
            SetModem(port, device, *bits & TIOCM_RTS, *bits & TIOCM_DTR, hold);
            return 0;
        case TIOCMBIS:
            // Lines not named keep their state: with RTS on and DTR off, TIOCM_DTR alone passes
            // true for both.
            SetModem(port, device, port.rts || (*bits & TIOCM_RTS), port.dtr || (*bits & TIOCM_DTR),
                     hold);
            return 0;
        case TIOCMBIC:
            SetModem(port, device, port.rts && !(*bits & TIOCM_RTS),
                     port.dtr && !(*bits & TIOCM_DTR), hold);
            return 0;
        case TIOCEXCL:
        case TIOCNXCL:
            // Exclusive use is held by the terminal itself, and lifted again in Releasing or End.
            // The host gets 0 whatever the terminal answers.
            R().ioctl(fd, request);
            return 0;
        case TCSBRK:
        case TCSBRKP:
        case TIOCSBRK:
        case TIOCCBRK:
            return 0;
        default:
            // The 0 returned here means nothing; the caller has to look at handled first.
            handled = false;
            return 0;
    }
}

// Waits for a change of the lines in mask, as a serial port does. The lines change when the
// simulator comes, goes, or starts or stops serving; the host's own never wait.
int WaitForModemChange(int fd, int mask) {
    Hold hold;
    std::shared_ptr<Port> port = Find(fd, hold);
    if (port == nullptr) return -2;
    const int before = ModemBits(*port, S().fds[fd], hold);
    for (;;) {
        // A duplicate of our own stays open if another thread closes the socket while the lock is
        // off. Without a socket, the loop looks again every 100 ms.
        int watch = Ours(*port) ? fcntl(port->socket, F_DUPFD_CLOEXEC, 0) : -1;
        hold.Unlock();
        // A signal ends the wait, as it ends the kernel's.
        bool interrupted = false;
        if (watch >= 0) {
            pollfd p{watch, POLLIN | POLLRDHUP, 0};
            // errno is read at once, since the close that follows may overwrite it.
            interrupted = poll(&p, 1, -1) < 0 && errno == EINTR;
            R().close(watch);
        } else {
            interrupted = usleep(100 * 1000) < 0 && errno == EINTR;
        }
        if (interrupted) {
            hold.Lock();
            return errno = EINTR, -1;
        }
        hold.Lock();
        // The descriptor may have been closed or reopened on something else during the wait, so
        // the earlier port can't be relied on.
        port = Find(fd, hold);
        if (port == nullptr) return errno = EIO, -1;
        // Compared with the state at entry: if CTS, DSR and CD have come on since, a mask of
        // TIOCM_CAR ends the wait, but one of TIOCM_RNG does not.
        if ((ModemBits(*port, S().fds[fd], hold) ^ before) & mask) return 0;
    }
}

// Has to list what IoctlOnPort handles. TIOCMIWAIT is here though that method leaves it unhandled,
// as its wait is done by WaitForModemChange.
bool Interesting(unsigned long request) {
    switch (request) {
        case TCGETS:
        case TCSETS:
        case TCSETSW:
        case TCSETSF:
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCMIWAIT:
        case TIOCEXCL:
        case TIOCNXCL:
        case TCSBRK:
        case TCSBRKP:
        case TIOCSBRK:
        case TIOCCBRK:
            return true;
        default:
            return request == kGets2 || request == kSets2 || request == kSetsW2 ||
                   request == kSetsF2;
    }
}

}  // namespace zqk::host
