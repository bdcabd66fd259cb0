#include "zqk_3907.hpp"

#include "instrument_line.hpp"
#include "system_serial_port.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace zqk {

namespace {

// Sets the line up on an opened port; a port that failed to open is kept as it is, quietly.
std::unique_ptr<SerialPort> Prepared(std::unique_ptr<SystemSerialPort> serial) {
    if (serial->IsOpen()) {
        serial->Config(static_cast<int>(kInstrumentLine.baud), kInstrumentLine.dataBits,
                       kInstrumentLine.parity, kInstrumentLine.stopBits, kInstrumentLine.xonxoff,
                       kInstrumentLine.rtscts);
        // Gives the line time to settle after the change of settings.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return serial;
}

std::unique_ptr<SerialPort> Open(const std::string& path, const std::string& portName) {
    auto serial = std::make_unique<SystemSerialPort>();
    serial->Connect(path, portName);
    return Prepared(std::move(serial));
}

std::string ComName(int portNumber) {
    return "COM" + std::to_string(portNumber);
}

}  // namespace

std::unique_ptr<SerialPort> T_zqk_3907::SystemPort(int portNumber) {
    return Open(SystemSerialPort::ComDevice(portNumber), ComName(portNumber));
}

std::unique_ptr<SerialPort> T_zqk_3907::SystemPort(const std::string& device) {
    return Open(device, device);
}

std::unique_ptr<SerialPort> T_zqk_3907::SystemPort(int fd, const std::string& deviceName) {
    auto serial = std::make_unique<SystemSerialPort>();
    serial->Attach(fd, deviceName);
    return Prepared(std::move(serial));
}

std::unique_ptr<T_zqk_3907> T_zqk_3907::Create(int portNumber) {
    return std::make_unique<T_zqk_3907>(SystemPort(portNumber), ComName(portNumber));
}

std::unique_ptr<T_zqk_3907> T_zqk_3907::Create(const std::string& device) {
    return std::make_unique<T_zqk_3907>(SystemPort(device), device);
}

std::unique_ptr<T_zqk_3907> T_zqk_3907::Create(int fd, const std::string& deviceName) {
    return std::make_unique<T_zqk_3907>(SystemPort(fd, deviceName), deviceName);
}

T_zqk_3907::T_zqk_3907(std::unique_ptr<SerialPort> port, std::string portName)
    : PortName(std::move(portName)), port_(std::move(port)) {}

std::size_t T_zqk_3907::ReceiveBytes(const Chunk& chunk, std::uint64_t session, bool waitRanOut,
                                     LineClock::Clock::time_point now) {
    if (!reader_.Reading()) return 0;
    // A wait cut short (for other work, or by the port's Wake) misses no byte wait of the line:
    // those that passed count at the next byte.
    const bool gone = chunk.status == Chunk::Status::Gone;
    if (!chunk.HasBytes() && (gone || waitRanOut || now >= reader_.Deadline())) {
        reader_.WaitEnded(now);
    }
    if (session != session_) {
        // A new host: what the last one left unfinished does not start its first line.
        session_ = session;
        reader_.NewSession(now);
    }
    // Nothing can come now: every wait left would come back at once, empty.
    if (gone) {
        while (reader_.Reading()) reader_.WaitEnded(now);
    }
    const std::size_t used = chunk.HasBytes() ? reader_.Feed(chunk.bytes, now) : 0;
    Count = static_cast<std::uint16_t>(reader_.Length());
    return used;
}

bool T_zqk_3907::ReadLine() {
    if (reader_.Reading() || Count == 0) return false;
    Line.assign(reinterpret_cast<const char*>(&Buf[1]), Count);
    return true;
}

void T_zqk_3907::SendLine(std::string_view text) {
    // A text longer than Buf goes out in pieces, so nothing is cut off.
    constexpr std::size_t room = BufSize - 1;
    while (text.size() + 2 > room) {
        // The last piece may be shorter than Buf; CR LF then follow on their own.
        std::size_t piece = std::min(room, text.size());
        std::copy_n(text.begin(), piece, &Buf[1]);
        Count = static_cast<std::uint16_t>(piece);
        SendBuffer();
        text.remove_prefix(piece);
    }
    std::copy(text.begin(), text.end(), &Buf[1]);
    Buf[text.size() + 1] = 13;
    Buf[text.size() + 2] = 10;
    Count = static_cast<std::uint16_t>(text.size() + 2);
    SendBuffer();
}

void T_zqk_3907::SendTestFrame() {
    std::copy(TestFrame.begin(), TestFrame.end(), &Buf[1]);
    Count = static_cast<std::uint16_t>(TestFrame.size());
    SendBuffer();
}

void T_zqk_3907::SendBuffer() {
    port_->SendBytes(std::span(&Buf[1], Count));
}

}  // namespace zqk
