#include "serial_port_windows.hpp"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "windows_error.hpp"

namespace zqk {

namespace {

HANDLE NewEvent() {
    // Manual reset: GetOverlappedResult and the waits look at it after the system sets it.
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// How long a run of bytes takes on the line at 9600 baud, 11 bits a byte, and a margin: a
// write that takes longer is held up by the other end.
DWORD ExpectedMs(std::size_t bytes) {
    return static_cast<DWORD>(50 + bytes * 115 / 100);
}

}  // namespace

Win32SerialPort::Win32SerialPort() : readDone_(NewEvent()), writeDone_(NewEvent()) {}

Win32SerialPort::~Win32SerialPort() {
    Close();
    if (readDone_ != nullptr) CloseHandle(readDone_);
    if (writeDone_ != nullptr) CloseHandle(writeDone_);
}

std::string Win32SerialPort::DeviceForName(const std::string& name) {
    int number = 0;
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos &&
        std::from_chars(name.data() + 3, name.data() + name.size(), number).ec == std::errc() &&
        number > 0) {
        return "\\\\.\\" + name;
    }
    return name;
}

void Win32SerialPort::Fail(LinkError::Kind kind, unsigned long code) {
    // A line that is gone stays gone until bytes come again, whatever else fails meanwhile.
    if (LineLost() && kind != LinkError::Kind::Lost) return;
    failure_ = LinkError{kind, name_ == device_ ? name_ : name_ + " (" + device_ + ")", 0,
                         WindowsErrorMessage(code)};
}

void Win32SerialPort::Connect(const std::string& path, const std::string& name) {
    Close();
    name_ = name;
    device_ = DeviceForName(path);
    if (readDone_ == nullptr || writeDone_ == nullptr)
        return Fail(LinkError::Kind::Open, GetLastError());
    // No sharing: a second program, or a second simulator, cannot open the port meanwhile.
    HANDLE h = CreateFileA(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LinkError::Kind::Open, GetLastError());
    handle_ = h;
    Prepare();
}

void Win32SerialPort::Attach(int fd, const std::string& deviceName) {
    Close();
    name_ = device_ = deviceName;
    const auto os = fd < 0 ? -1 : _get_osfhandle(fd);
    if (os == -1) return Fail(LinkError::Kind::Open, ERROR_INVALID_HANDLE);
    HANDLE h = nullptr;
    // Our own handle to it; the descriptor is closed as taken over.
    DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(os), GetCurrentProcess(), &h, 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    _close(fd);
    if (h == nullptr) return Fail(LinkError::Kind::Open, GetLastError());
    handle_ = h;
    Prepare();
}

void Win32SerialPort::Prepare() {
    failure_.reset();
    inPos_ = inLen_ = 0;
    // All zero: a read waits until a byte comes, and the wait is ours (Fill), so that Cancel
    // and Wake end it. Other combinations are not kept alike by every driver.
    COMMTIMEOUTS none{};
    SetCommTimeouts(handle_, &none);
    // Fails on a port without modem lines; that is normal there.
    EscapeCommFunction(handle_, SETDTR);
    EscapeCommFunction(handle_, SETRTS);
    PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

void Win32SerialPort::Close() {
    if (handle_ == nullptr) return;
    PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    EscapeCommFunction(handle_, CLRDTR);
    EscapeCommFunction(handle_, CLRRTS);
    CloseHandle(handle_);
    handle_ = nullptr;
}

void Win32SerialPort::Config(int baud, int bits, char parity, int stop, bool softflow,
                             bool hardflow) {
    warning_.reset();
    if (handle_ == nullptr) return Fail(LinkError::Kind::Open, ERROR_INVALID_HANDLE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) return Fail(LinkError::Kind::Settings, GetLastError());
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = static_cast<BYTE>(bits);
    dcb.Parity = parity == 'E' ? EVENPARITY : parity == 'O' ? ODDPARITY : NOPARITY;
    dcb.StopBits = stop == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;  // bad-parity bytes pass as they came
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;  // a line error must not stop every later read and write
    dcb.fOutxCtsFlow = hardflow;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fRtsControl = hardflow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = softflow;
    dcb.fInX = softflow;
    if (!SetCommState(handle_, &dcb)) return Fail(LinkError::Kind::Settings, GetLastError());
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (GetCommState(handle_, &actual) &&
        (actual.BaudRate != dcb.BaudRate || actual.ByteSize != dcb.ByteSize ||
         actual.Parity != dcb.Parity || actual.StopBits != dcb.StopBits ||
         actual.fOutxCtsFlow != dcb.fOutxCtsFlow)) {
        warning_ =
            LinkError{LinkError::Kind::Settings, device_, 0,
                      std::to_string(baud) + " baud, " + std::to_string(bits) + " bits, parity " +
                          parity + ", " + std::to_string(stop) + " stop bits"};
    }
}

Chunk::Status Win32SerialPort::Fill(int timeoutMs, bool wakeable) {
    // What has come already is read at once; otherwise one byte is waited for, which is what
    // every driver (and Wine's) completes alike.
    DWORD errors = 0;
    COMSTAT status{};
    DWORD want = 1;
    if (ClearCommError(handle_, &errors, &status) && status.cbInQue > 0) {
        want = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(in_.size()));
    }
    ResetEvent(readDone_);
    OVERLAPPED read{};
    read.hEvent = readDone_;
    DWORD got = 0;
    if (!ReadFile(handle_, in_.data(), want, &got, &read)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) {
            Fail(LinkError::Kind::Lost, err);
            return Chunk::Status::Gone;
        }
        const WaitHandle both[] = {readDone_, waker_.Handle()};
        std::size_t which = 0;
        const auto waited =
            canceller_.Wait(std::span(both).first(wakeable ? 2 : 1), timeoutMs, &which);
        if (waited != Canceller::Result::Ready || which != 0) CancelIoEx(handle_, &read);
        // A byte that came as the wait ended still counts.
        if (!GetOverlappedResult(handle_, &read, &got, TRUE)) {
            err = GetLastError();
            got = 0;
            if (err != ERROR_OPERATION_ABORTED) {
                Fail(LinkError::Kind::Lost, err);
                return Chunk::Status::Gone;
            }
        }
        if (waited == Canceller::Result::Ready && which == 1) waker_.Take();
        if (got == 0) {
            return waited == Canceller::Result::Cancelled ? Chunk::Status::Gone
                                                          : Chunk::Status::TimedOut;
        }
    }
    if (got == 0) return Chunk::Status::TimedOut;
    if (LineLost()) failure_.reset();
    inPos_ = 0;
    inLen_ = got;
    return Chunk::Status::Bytes;
}

void Win32SerialPort::WaitForInput() {
    if (HasBufferedBytes() || handle_ == nullptr) return;
    Fill(-1, true);
}

Chunk Win32SerialPort::Read(int timeoutMs) {
    if (inPos_ == inLen_) {
        if (handle_ == nullptr) return {Chunk::Status::Gone, {}};
        if (const Chunk::Status got = Fill(timeoutMs, false); got != Chunk::Status::Bytes)
            return {got, {}};
    }
    return {Chunk::Status::Bytes, std::span(in_).subspan(inPos_, inLen_ - inPos_)};
}

void Win32SerialPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (handle_ == nullptr) return;
    bool told = false;
    while (!bytes.empty()) {
        ResetEvent(writeDone_);
        OVERLAPPED write{};
        write.hEvent = writeDone_;
        DWORD put = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!WriteFile(handle_, bytes.data(), size, &put, &write)) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) return Fail(LinkError::Kind::Write, err);
            const WaitHandle done[] = {writeDone_};
            // A write is pending as long as its bytes take on the line; only one that takes
            // longer is held up, and only then is it told.
            auto waited = canceller_.Wait(done, static_cast<int>(ExpectedMs(size)));
            if (waited == Canceller::Result::TimedOut) {
                if (!std::exchange(told, true)) Stalled();
                waited = canceller_.Wait(done, DeadlockTimeout);
            }
            if (waited != Canceller::Result::Ready) CancelIoEx(handle_, &write);
            if (!GetOverlappedResult(handle_, &write, &put, TRUE) &&
                GetLastError() != ERROR_OPERATION_ABORTED) {
                return Fail(LinkError::Kind::Write, GetLastError());
            }
            if (waited == Canceller::Result::Cancelled) {
                return Fail(LinkError::Kind::Write, ERROR_OPERATION_ABORTED);
            }
            if (waited == Canceller::Result::TimedOut) {
                // The byte the line would not take is dropped and the rest go on, as on POSIX.
                put = std::min<DWORD>(put + 1, size);
                failure_ = LinkError{LinkError::Kind::Write, device_, 0,
                                     WindowsErrorMessage(ERROR_TIMEOUT)};
            }
        }
        bytes = bytes.subspan(std::clamp<DWORD>(put, 1, size));
    }
}

}  // namespace zqk
