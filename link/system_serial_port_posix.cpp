#include "system_serial_port.hpp"
#include "wait_set.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace zqk {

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

SystemSerialPort::SystemSerialPort() {
    system_.waits = std::make_unique<WaitSet>(PortCanceller(), PortWaker());
}

SystemSerialPort::~SystemSerialPort() {
    Close();
}

void SystemSerialPort::WaitForInput() {
    if (HasBufferedBytes() || !system_.IsOpen()) return;
    // Readable, or hung up: the read finds which.
    system_.readable = WaitFor(*system_.waits, *this, -1, true) == WaitSet::Result::Ready;
}

PortWaits SystemSerialPort::Waits() {
    const bool holding = !system_.out.Empty();
    return {.readable = {system_.fd, kNoWaitHandle},
            .writable = holding ? system_.fd : kNoWaitHandle,
            .due = system_.out.Deadline(),
            .ready = MayGiveAtOnce(),
            .holding = holding,
            .epoch = opened_};
}

void SystemSerialPort::Serve() {
    if (system_.fd < 0 || system_.out.Empty()) return;
    int err = 0;
    const auto flushed = system_.out.Flush(
        LineClock::Clock::now(), std::chrono::milliseconds(DeadlockTimeout),
        [&](std::span<const std::uint8_t> bytes) -> ssize_t {
            const ssize_t n =
                RetryEintr([&] { return ::write(system_.fd, bytes.data(), bytes.size()); });
            if (n >= 0 || errno == EAGAIN) return std::max<ssize_t>(n, 0);
            err = errno;
            return -1;
        },
        [&](std::size_t) { Fail(LinkError::Kind::Write, ETIMEDOUT); });
    if (flushed.failed) Fail(LinkError::Kind::Write, err);
}

std::string SystemSerialPort::ComDevice(int number) {
    return "/dev/ttyS" + std::to_string(number - 1);
}

std::string SystemSerialPort::DeviceForName(const std::string& name) {
    return name;
}

void SystemSerialPort::Connect(const std::string& path, const std::string& name) {
    Close();
    name_ = name;
    device_ = DeviceForName(path);
    // O_NONBLOCK: every wait goes through poll, so Cancel can cut it short.
    int fd = RetryEintr(
        [&] { return ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) return Fail(LinkError::Kind::Open, errno);
    if (!isatty(fd)) {
        ::close(fd);
        return Fail(LinkError::Kind::Open, ENOTTY);
    }
    // Root opens a port that another program holds with TIOCEXCL as if it were free: it is in
    // use all the same.
    if (int held = 0; ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) {
        ::close(fd);
        return Fail(LinkError::Kind::Open, EBUSY);
    }
    // TIOCEXCL stops other openers, flock stops a second simulator even when run as root.
    if (ioctl(fd, TIOCEXCL) < 0 || flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return Fail(LinkError::Kind::Open, err);
    }
    system_.fd = fd;
    ++opened_;
    Prepare();
}

void SystemSerialPort::Attach(int fd, const std::string& deviceName) {
    Close();
    name_ = device_ = deviceName;
    if (fd < 0) return Fail(LinkError::Kind::Open, errno);
    system_.fd = fd;
    ++opened_;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Prepare();
}

void SystemSerialPort::Prepare() {
    failure_.reset();
    DropHeld();
    system_.readable = false;
    system_.waits->Watch(system_.fd, POLLIN);
    int lines = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines; there the ioctl fails and that is normal.
    system_.isPty = ioctl(system_.fd, TIOCMBIS, &lines) < 0;
    tcflush(system_.fd, TCIOFLUSH);
}

void SystemSerialPort::Close() {
    const int fd = system_.fd;
    if (fd < 0) return;
    tcflush(fd, TCIOFLUSH);
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &lines);
    // The exclusive mode belongs to the device, not the descriptor: it would outlive the close
    // while anyone else holds the device, and bar every later open but root's.
    ioctl(fd, TIOCNXCL);
    system_.waits->Forget(fd);
    ::close(fd);
    system_.fd = -1;
    system_.out.Clear();
    system_.readable = false;
}

void SystemSerialPort::Config(int baud, int bits, char parity, int stop, bool softflow,
                              bool hardflow) {
    warning_.reset();
    const int fd = system_.fd;
    if (fd < 0) return Fail(LinkError::Kind::Open, EBADF);
    termios tio{};
    if (tcgetattr(fd, &tio) < 0) return Fail(LinkError::Kind::Settings, errno);
    if (!MakeLineSettings(tio, baud, bits, parity, stop, softflow, hardflow))
        return Fail(LinkError::Kind::Settings, EINVAL);
    if (RetryEintr([&] { return tcsetattr(fd, TCSANOW, &tio); }) < 0)
        return Fail(LinkError::Kind::Settings, errno);
    // A pseudo-terminal always runs 8 bits without parity; only a real port is checked.
    termios actual{};
    if (!system_.isPty && tcgetattr(fd, &actual) == 0 &&
        ((actual.c_cflag & kCheckedFlags) != (tio.c_cflag & kCheckedFlags) ||
         cfgetospeed(&actual) != cfgetospeed(&tio))) {
        WarnSettingsNotTaken(baud, bits, parity, stop);
    }
}

Chunk::Status SystemSerialPort::Fill(int timeoutMs, bool wakeable) {
    if (system_.fd < 0) return Chunk::Status::Gone;
    // Told readable by WaitForInput: read at once, and wait only if that finds nothing.
    for (bool wait = !std::exchange(system_.readable, false);; wait = true) {
        if (wait) {
            switch (WaitFor(*system_.waits, *this, timeoutMs, wakeable)) {
                case WaitSet::Result::Ready:
                    break;
                case WaitSet::Result::TimedOut:
                    return Chunk::Status::TimedOut;
                case WaitSet::Result::Woken:
                    return Chunk::Status::Woken;
                case WaitSet::Result::Cancelled:
                    return Chunk::Status::Gone;
            }
        }
        const std::span<std::uint8_t> buffer = Buffer();
        const ssize_t n =
            RetryEintr([&] { return ::read(system_.fd, buffer.data(), buffer.size()); });
        if (n > 0) {
            Took(static_cast<std::size_t>(n));
            if (LineLost()) failure_.reset();
            return Chunk::Status::Bytes;
        }
        if (n < 0 && errno == EAGAIN) {
            if (wait) return Chunk::Status::TimedOut;
            continue;
        }
        Fail(LinkError::Kind::Lost, n == 0 ? EIO : errno);
        return Chunk::Status::Gone;
    }
}

void SystemSerialPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (system_.fd < 0) return;
    system_.out.Add(bytes);
    Serve();
    // The rest waits for the line: whoever holds news back until the bytes are out tells it.
    if (!system_.out.Empty()) Stalled();
}

}  // namespace zqk
