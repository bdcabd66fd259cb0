// A host program in plain C termios, for the tests to run through `zqk3907-sim host`: sets each
// line setting a UART takes and says whether it reads back as set, then clears RTS and says
// what the modem lines read. Usage: zqk-termios-probe DEVICE
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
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
