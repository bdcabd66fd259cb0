#include "system_serial_port.hpp"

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

// A wait for the port's next byte (EV_RXCHAR), pending while the port has none.
struct SerialDevice::ByteWait {
    OVERLAPPED overlapped{};
    DWORD events = 0;
    bool pending = false;
};

SystemSerialPort::SystemSerialPort()
    : system_{.readDone = NewEvent(),
              .writeDone = NewEvent(),
              .byteCame = NewEvent(),
              .byteWait = std::make_unique<SerialDevice::ByteWait>()} {}

SystemSerialPort::~SystemSerialPort() {
    Close();
    if (system_.readDone != nullptr) CloseHandle(system_.readDone);
    if (system_.writeDone != nullptr) CloseHandle(system_.writeDone);
    if (system_.byteCame != nullptr) CloseHandle(system_.byteCame);
}

std::string SystemSerialPort::ComDevice(int number) {
    return "COM" + std::to_string(number);
}

std::string SystemSerialPort::DeviceForName(const std::string& name) {
    int number = 0;
    if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos &&
        std::from_chars(name.data() + 3, name.data() + name.size(), number).ec == std::errc() &&
        number > 0) {
        return "\\\\.\\" + name;
    }
    return name;
}

void SystemSerialPort::Connect(const std::string& path, const std::string& name) {
    Close();
    name_ = name;
    device_ = DeviceForName(path);
    if (system_.readDone == nullptr || system_.writeDone == nullptr)
        return Fail(LinkError::Kind::Open, GetLastError());
    // No sharing: a second program, or a second simulator, cannot open the port meanwhile.
    HANDLE h = CreateFileA(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LinkError::Kind::Open, GetLastError());
    system_.handle = h;
    ++opened_;
    Prepare();
}

void SystemSerialPort::Attach(int fd, const std::string& deviceName) {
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
    system_.handle = h;
    ++opened_;
    Prepare();
}

void SystemSerialPort::Prepare() {
    failure_.reset();
    DropHeld();
    // All zero: a read waits until a byte comes, and the wait is ours (Fill), so that Cancel
    // and Wake end it. Other combinations are not kept alike by every driver.
    COMMTIMEOUTS none{};
    SetCommTimeouts(system_.handle, &none);
    // Fails on a port without modem lines; that is normal there.
    EscapeCommFunction(system_.handle, SETDTR);
    EscapeCommFunction(system_.handle, SETRTS);
    PurgeComm(system_.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    // What the driver waits for: a byte that comes.
    SetCommMask(system_.handle, EV_RXCHAR);
    system_.byteWait->pending = false;
}

void SystemSerialPort::Close() {
    if (system_.handle == nullptr) return;
    if (SerialDevice::ByteWait& wait = *system_.byteWait; wait.pending) {
        CancelIoEx(system_.handle, &wait.overlapped);
        DWORD n = 0;
        GetOverlappedResult(system_.handle, &wait.overlapped, &n, TRUE);
        wait.pending = false;
    }
    PurgeComm(system_.handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    EscapeCommFunction(system_.handle, CLRDTR);
    EscapeCommFunction(system_.handle, CLRRTS);
    CloseHandle(system_.handle);
    system_.handle = nullptr;
}

void SystemSerialPort::Config(int baud, int bits, char parity, int stop, bool softflow,
                              bool hardflow) {
    warning_.reset();
    if (system_.handle == nullptr) return Fail(LinkError::Kind::Open, ERROR_INVALID_HANDLE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(system_.handle, &dcb)) return Fail(LinkError::Kind::Settings, GetLastError());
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
    if (!SetCommState(system_.handle, &dcb)) return Fail(LinkError::Kind::Settings, GetLastError());
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (GetCommState(system_.handle, &actual) &&
        (actual.BaudRate != dcb.BaudRate || actual.ByteSize != dcb.ByteSize ||
         actual.Parity != dcb.Parity || actual.StopBits != dcb.StopBits ||
         actual.fOutxCtsFlow != dcb.fOutxCtsFlow)) {
        WarnSettingsNotTaken(baud, bits, parity, stop);
    }
}

Chunk::Status SystemSerialPort::Fill(int timeoutMs, bool wakeable) {
    if (system_.handle == nullptr) return Chunk::Status::Gone;
    // What has come already is read at once; otherwise one byte is waited for, which is what
    // every driver (and Wine's) completes alike.
    DWORD errors = 0;
    COMSTAT status{};
    const std::span<std::uint8_t> buffer = Buffer();
    DWORD want = 1;
    if (ClearCommError(system_.handle, &errors, &status) && status.cbInQue > 0) {
        want = std::min<DWORD>(status.cbInQue, static_cast<DWORD>(buffer.size()));
    }
    ResetEvent(system_.readDone);
    OVERLAPPED read{};
    read.hEvent = system_.readDone;
    DWORD got = 0;
    if (!ReadFile(system_.handle, buffer.data(), want, &got, &read)) {
        DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) {
            Fail(LinkError::Kind::Lost, err);
            return Chunk::Status::Gone;
        }
        const WaitHandle both[] = {system_.readDone, PortWaker().Handle()};
        std::size_t which = 0;
        const auto waited =
            PortCanceller().Wait(std::span(both).first(wakeable ? 2 : 1), timeoutMs, &which);
        if (waited != Canceller::Result::Ready || which != 0) CancelIoEx(system_.handle, &read);
        // A byte that came as the wait ended still counts.
        if (!GetOverlappedResult(system_.handle, &read, &got, TRUE)) {
            err = GetLastError();
            got = 0;
            if (err != ERROR_OPERATION_ABORTED) {
                Fail(LinkError::Kind::Lost, err);
                return Chunk::Status::Gone;
            }
        }
        const bool woken = waited == Canceller::Result::Ready && which == 1;
        if (woken) PortWaker().Take();
        if (got == 0) {
            if (waited == Canceller::Result::Cancelled) return Chunk::Status::Gone;
            return woken ? Chunk::Status::Woken : Chunk::Status::TimedOut;
        }
    }
    if (got == 0) return Chunk::Status::TimedOut;
    if (LineLost()) failure_.reset();
    Took(got);
    return Chunk::Status::Bytes;
}

PortWaits SystemSerialPort::Waits() {
    PortWaits waits{.ready = MayGiveAtOnce(), .epoch = opened_};
    if (waits.ready || system_.handle == nullptr) return waits;
    SerialDevice::ByteWait& wait = *system_.byteWait;
    DWORD n = 0;
    // A wait that ended, whatever it found: a new one, after a look at what is there.
    if (wait.pending && (GetOverlappedResult(system_.handle, &wait.overlapped, &n, FALSE) ||
                         GetLastError() != ERROR_IO_INCOMPLETE)) {
        wait.pending = false;
    }
    if (!wait.pending) {
        ResetEvent(system_.byteCame);
        wait.overlapped = {};
        wait.overlapped.hEvent = system_.byteCame;
        if (WaitCommEvent(system_.handle, &wait.events, &wait.overlapped)) {
            waits.ready = true;
            return waits;
        }
        // A port that cannot be waited on so is read at the work's own times.
        if (GetLastError() != ERROR_IO_PENDING) return waits;
        wait.pending = true;
    }
    // What came before the wait began is read now.
    DWORD errors = 0;
    COMSTAT status{};
    waits.ready = ClearCommError(system_.handle, &errors, &status) && status.cbInQue > 0;
    if (!waits.ready) waits.readable[0] = system_.byteCame;
    return waits;
}

// Its sends wait for the line themselves: nothing is held.
void SystemSerialPort::Serve() {}

void SystemSerialPort::WaitForInput() {
    if (!HasBufferedBytes()) Fill(-1, true);
}

void SystemSerialPort::SendBytes(std::span<const std::uint8_t> bytes) {
    if (system_.handle == nullptr) return;
    bool told = false;
    while (!bytes.empty()) {
        ResetEvent(system_.writeDone);
        OVERLAPPED write{};
        write.hEvent = system_.writeDone;
        DWORD put = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536));
        if (!WriteFile(system_.handle, bytes.data(), size, &put, &write)) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) return Fail(LinkError::Kind::Write, err);
            const WaitHandle done[] = {system_.writeDone};
            // A write is pending as long as its bytes take on the line; only one that takes
            // longer is held up, and only then is it told.
            auto waited = PortCanceller().Wait(done, static_cast<int>(ExpectedMs(size)));
            if (waited == Canceller::Result::TimedOut) {
                if (!std::exchange(told, true)) Stalled();
                waited = PortCanceller().Wait(done, DeadlockTimeout);
            }
            if (waited != Canceller::Result::Ready) CancelIoEx(system_.handle, &write);
            if (!GetOverlappedResult(system_.handle, &write, &put, TRUE) &&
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
