#include "serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

namespace zqk {

std::string ErrorMessage(int err) {
    switch (err) {
        case 0:
            return "no error";
        case ENOENT:
            return "no such device";
        case EACCES:
        case EPERM:
            return "permission denied (is the user in the dialout group?)";
        case EBUSY:
        case EWOULDBLOCK:
            return "the port is in use by another program";
        case ENODEV:
        case ENXIO:
            return "no such device (unplugged?)";
        case ENOTTY:
            return "not a serial device";
        case EIO:
            return "input/output error";
        case ETIMEDOUT:
            return "timed out waiting for the line to take a byte (CTS held off?)";
        default:
            return std::strerror(err);
    }
}

namespace {

template <typename Call>
auto RetryEintr(Call call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

speed_t SpeedCode(int baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// The instrument's line: everything raw, so the link sees bytes exactly as they travel.
bool MakeLineSettings(termios& tio, int baud, int bits, char parity, int stop, bool softflow,
                      bool hardflow) {
    speed_t speed = SpeedCode(baud);
    if (speed == B0) return false;
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP | IGNPAR |
                                          PARMRK);  // bad-parity bytes pass as they came
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (softflow) tio.c_iflag |= IXON | IXOFF;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= bits == 7 ? CS7 : bits == 6 ? CS6 : bits == 5 ? CS5 : CS8;
    if (parity == 'E' || parity == 'O') tio.c_cflag |= PARENB;
    if (parity == 'O') tio.c_cflag |= PARODD;
    if (stop == 2) tio.c_cflag |= CSTOPB;
    if (hardflow) tio.c_cflag |= CRTSCTS;
    tio.c_cflag |= CREAD | CLOCAL;  // CLOCAL: opening and reading never wait for carrier detect
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    return true;
}

constexpr tcflag_t kCheckedFlags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;

}  // namespace

BlockSerial::BlockSerial() = default;

BlockSerial::~BlockSerial() {
    Close();
}

std::string BlockSerial::DeviceForName(const std::string& name) {
    int number = 0;
    // A number out of range or 0 names no port; the name is then opened as it is and fails.
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos &&
        std::from_chars(name.data() + 3, name.data() + name.size(), number).ec == std::errc() &&
        number > 0) {
        return "/dev/ttyS" + std::to_string(number - 1);
    }
    return name;
}

void BlockSerial::Fail(int err) {
    lastError_ = err;
    if (RaiseExcept) throw std::system_error(err, std::generic_category(), device_);
}

void BlockSerial::Connect(const std::string& name) {
    Close();
    device_ = DeviceForName(name);
    // O_NONBLOCK: every wait goes through poll, so Cancel can cut it short.
    int fd = RetryEintr(
        [&] { return ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return Fail(errno);
    if (!isatty(fd)) {
        ::close(fd);
        return Fail(ENOTTY);
    }
    // TIOCEXCL stops other openers, flock stops a second simulator even when run as root.
    if (ioctl(fd, TIOCEXCL) < 0 || flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return Fail(err);
    }
    fd_ = fd;
    Prepare();
}

void BlockSerial::Attach(int fd, const std::string& deviceName) {
    Close();
    device_ = deviceName;
    if (fd < 0) return Fail(errno);
    fd_ = fd;
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    Prepare();
}

void BlockSerial::Prepare() {
    lastError_ = 0;
    lineLost_ = false;
    inPos_ = inLen_ = 0;
    int lines = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines; there the ioctl fails and that is normal.
    isPty_ = ioctl(fd_, TIOCMBIS, &lines) < 0;
    tcflush(fd_, TCIOFLUSH);
}

void BlockSerial::Close() {
    if (fd_ < 0) return;
    tcflush(fd_, TCIOFLUSH);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd_, TIOCMBIC, &lines);
    // The exclusive mode belongs to the device, not the descriptor: it would outlive the close
    // while anyone else holds the device, and bar every later open but root's.
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
}

void BlockSerial::Config(int baud, int bits, char parity, int stop, bool softflow, bool hardflow) {
    configWarning_.clear();
    if (fd_ < 0) return Fail(EBADF);
    termios tio{};
    if (tcgetattr(fd_, &tio) < 0) return Fail(errno);
    if (!MakeLineSettings(tio, baud, bits, parity, stop, softflow, hardflow)) return Fail(EINVAL);
    if (RetryEintr([&] { return tcsetattr(fd_, TCSANOW, &tio); }) < 0) return Fail(errno);
    // A pseudo-terminal always runs 8 bits without parity; only a real port is checked.
    termios actual{};
    if (!isPty_ && tcgetattr(fd_, &actual) == 0 &&
        ((actual.c_cflag & kCheckedFlags) != (tio.c_cflag & kCheckedFlags) ||
         cfgetospeed(&actual) != cfgetospeed(&tio))) {
        configWarning_ = device_ + ": the port did not take all the line settings (" +
                         std::to_string(baud) + " baud, " + std::to_string(bits) +
                         " bits, parity " + parity + ", " + std::to_string(stop) +
                         " stop bits); it is used as it is";
    }
}

Canceller::Result BlockSerial::Wait(short events, int timeoutMs) {
    pollfd port{fd_, events, 0};
    return canceller_.Poll(std::span(&port, 1), timeoutMs);
}

std::uint8_t BlockSerial::RecvByte(int timeoutMs) {
    if (inPos_ == inLen_) {
        if (fd_ < 0) {
            lastError_ = EBADF;
            return 0;
        }
        if (Wait(POLLIN, timeoutMs) != Canceller::Result::Ready) return 0;
        ssize_t n = RetryEintr([&] { return ::read(fd_, in_.data(), in_.size()); });
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) return 0;
            lastError_ = n == 0 ? EIO : errno;
            lineLost_ = true;
            return 0;
        }
        lineLost_ = false;
        inPos_ = 0;
        inLen_ = static_cast<std::size_t>(n);
    }
    return in_[inPos_++];
}

void BlockSerial::SendBytes(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return;
    }
    if (int err = WriteWithDeadline(canceller_, fd_, bytes, DeadlockTimeout, ::write); err != 0) {
        lastError_ = err;
    }
}

}  // namespace zqk
