// A host program in plain C termios, for the tests to run through `zqk3907-sim host`: sets each
// line setting a UART takes and says whether it reads back as set, then clears RTS and says
// what the modem lines read. Usage: zqk-termios-probe DEVICE
// With --reopen N, as a test suite's host without the administrator's privilege: opens the port
// N times in a row, each time checking that it finds it as the last open left it (the first
// finds it as it is), setting 19200 7E2 with RTS/CTS, raw, and exclusive use, and closing it at
// once; then says how many opens were refused and how many found other settings. With "plain"
// after the device, it only opens and closes, as a program that reads and writes the port as it
// finds it.
// With --closefrom, as a program that closes every descriptor past its own: opens the port,
// clears RTS, closes all from the next number on, makes a socket pair of its own, clears RTS
// again and closes the port, then says whether anything was written to or closed on its pair.
// With --two-threads, as a program with more than one thread: opens the port and waits until
// CTS reads on; one thread then clears RTS while another waits for "go" on the port, then closes
// a descriptor of its own, reads the modem lines and the settings, and says whether the first
// thread's call had returned by then; the first says when its call returns.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The kernel's termios2, for speeds that have no Bnnn code.
struct Termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kGets2 = _IOR('T', 0x2A, Termios2);
constexpr unsigned long kSets2 = _IOW('T', 0x2B, Termios2);
constexpr tcflag_t kBother = 0010000;

constexpr tcflag_t kLineCflag = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
constexpr tcflag_t kLineIflag = IXON | IXOFF;

struct Row {
    const char* name;
    speed_t speed;
    tcflag_t cflag;
    tcflag_t iflag;
};
const Row kRows[] = {
    {"9600 7E2 rtscts", B9600, CS7 | PARENB | CSTOPB | CRTSCTS, 0},
    {"115200 8N1", B115200, CS8, 0},
    {"1200 5O1", B1200, CS5 | PARENB | PARODD, 0},
    {"19200 6E1 xonxoff", B19200, CS6 | PARENB, IXON | IXOFF},
    {"300 7O2", B300, CS7 | PARENB | PARODD | CSTOPB, 0},
};

bool SetAndReadBack(int fd, const Row& row) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag = (tio.c_cflag & ~kLineCflag) | row.cflag | CLOCAL | CREAD;
    tio.c_iflag = (tio.c_iflag & ~kLineIflag) | row.iflag;
    cfsetspeed(&tio, row.speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
    termios back{};
    if (tcgetattr(fd, &back) != 0) return false;
    return (back.c_cflag & kLineCflag) == row.cflag && (back.c_iflag & kLineIflag) == row.iflag &&
           cfgetospeed(&back) == row.speed && cfgetispeed(&back) == row.speed;
}

bool OddSpeedReadsBack(int fd) {
    Termios2 t{};
    if (ioctl(fd, kGets2, &t) != 0) return false;
    t.c_cflag = (t.c_cflag & ~(CBAUD | kLineCflag)) | kBother | CS7 | PARENB;
    t.c_ispeed = t.c_ospeed = 250000;
    if (ioctl(fd, kSets2, &t) != 0) return false;
    Termios2 back{};
    return ioctl(fd, kGets2, &back) == 0 && back.c_ospeed == 250000 &&
           (back.c_cflag & kLineCflag) == (CS7 | PARENB);
}

void DropAdministratorPrivilege() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    syscall(SYS_capget, &header, caps);
    caps[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    syscall(SYS_capset, &header, caps);
}

// Whether fd reads back raw, at speed, with exactly the line flags given.
bool FoundAs(int fd, speed_t speed, tcflag_t line) {
    termios tio{};
    return tcgetattr(fd, &tio) == 0 && cfgetospeed(&tio) == speed && cfgetispeed(&tio) == speed &&
           (tio.c_cflag & kLineCflag) == line && (tio.c_iflag & kLineIflag) == 0 &&
           (tio.c_lflag & (ICANON | ECHO)) == 0;
}

int Reopen(int times, const char* device, bool plain) {
    DropAdministratorPrivilege();
    int busy = 0, other = 0;
    for (int i = 0; i < times; ++i) {
        int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            ++busy;
            continue;
        }
        if (plain) {
            close(fd);
            continue;
        }
        if (i > 0 && !FoundAs(fd, B19200, CS7 | PARENB | CSTOPB | CRTSCTS)) ++other;
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tio.c_cflag = (tio.c_cflag & ~kLineCflag) | CS7 | PARENB | CSTOPB | CRTSCTS;
        cfsetspeed(&tio, B19200);
        tcsetattr(fd, TCSANOW, &tio);
        ioctl(fd, TIOCEXCL);
        close(fd);
    }
    std::printf("reopens: %d refused, %d found other settings than the last left\n", busy, other);
    return 0;
}

int CloseFrom(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    const int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &rts);
    closefrom(fd + 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 1;
    ioctl(fd, TIOCMBIC, &rts);
    close(fd);
    char got[64];
    const ssize_t heard = read(pair[1], got, sizeof got);
    const bool open = fcntl(pair[0], F_GETFD) >= 0 && fcntl(pair[1], F_GETFD) >= 0;
    std::printf("own sockets: %s, %s\n", heard > 0 ? "written to" : "untouched",
                open ? "open" : "closed");
    return 0;
}

// Reads what comes on fd (non-blocking) until a line holds "go".
bool AwaitGo(int fd) {
    std::string got;
    while (got.find("go\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        char c[64];
        ssize_t n = 0;
        if (poll(&p, 1, -1) < 0 || (n = read(fd, c, sizeof c)) == 0) return false;
        if (n > 0) got.append(c, static_cast<size_t>(n));
    }
    return true;
}

int TwoThreads(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return 1;
    int bits = 0;
    for (int i = 0; i < 100 && !(bits & TIOCM_CTS); ++i) {
        if (ioctl(fd, TIOCMGET, &bits) != 0 || !(bits & TIOCM_CTS)) usleep(100 * 1000);
    }
    if (!(bits & TIOCM_CTS)) {
        std::printf("CTS never on\n");
        return 1;
    }
    std::atomic<bool> returned{false};
    std::thread other([&] {
        int own[2];
        if (pipe(own) != 0 || !AwaitGo(fd)) return;
        termios tio{};
        int lines = 0;
        const bool ok =
            close(own[0]) == 0 && ioctl(fd, TIOCMGET, &lines) == 0 && tcgetattr(fd, &tio) == 0;
        std::printf("other thread: %s %s\n", ok ? "carried on" : "failed",
                    returned ? "after the first's call returned" : "while the first waited");
        std::fflush(stdout);
        close(own[1]);
    });
    const int rts = TIOCM_RTS;
    const int rc = ioctl(fd, TIOCMBIC, &rts);
    returned = true;
    std::printf("first thread: clearing RTS returned %d\n", rc);
    std::fflush(stdout);
    other.join();
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--closefrom") return CloseFrom(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--two-threads") return TwoThreads(argv[2]);
    if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--reopen") {
        return Reopen(std::atoi(argv[2]), argv[3], argc == 5 && std::string(argv[4]) == "plain");
    }
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("open: %s\n", std::strerror(errno));
        return 1;
    }
    const char* failed = nullptr;
    for (const Row& row : kRows) {
        if (!SetAndReadBack(fd, row)) {
            failed = row.name;
            break;
        }
    }
    if (!failed && !OddSpeedReadsBack(fd)) failed = "250000 7E1 (termios2)";
    if (failed) {
        std::printf("settings: %s not read back as set\n", failed);
    } else {
        std::printf("settings: all read back\n");
    }
    int rts = TIOCM_RTS;
    int bits = 0;
    if (ioctl(fd, TIOCMBIC, &rts) != 0 || ioctl(fd, TIOCMGET, &bits) != 0) {
        std::printf("modem: %s\n", std::strerror(errno));
    } else {
        std::printf("modem: rts=%d dtr=%d cts=%d dsr=%d cd=%d\n", !!(bits & TIOCM_RTS),
                    !!(bits & TIOCM_DTR), !!(bits & TIOCM_CTS), !!(bits & TIOCM_DSR),
                    !!(bits & TIOCM_CAR));
    }
    std::fflush(stdout);
    close(fd);
    return 0;
}
