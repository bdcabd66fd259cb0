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

T_zqk_3907::T_zqk_3907(std::unique_ptr<SerialPort> port, std::string portName,
                       const LineClock& clock)
    : PortName(std::move(portName)), port_(std::move(port)), clock_(&clock) {}

void T_zqk_3907::ReceiveBytes(int missed, ReadWakes* wakes) {
    using Clock = LineClock::Clock;
    auto now = clock_->Now();
    reader_.Begin(now, missed);
    while (reader_.Reading()) {
        const auto wake = wakes ? wakes->Next() : Clock::time_point::max();
        Chunk chunk;
        if (port_->HasBufferedBytes()) {
            // Held already: they come with no wait, so no look at the clock.
            chunk = port_->Read(0);
        } else {
            // One wait for all the byte waits left, so that a silent line wakes once a line's
            // time-out; rounded up, so that it does not end just short of them.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                std::min(reader_.Deadline(), wake) - now);
            chunk = port_->Read(
                static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
            now = clock_->Now();
        }
        // A wait cut short, for the other work or by the port's Wake (which may bring that work
        // nearer), misses no byte wait of the line: those that passed count at the next byte.
        const bool woken = now >= wake;
        const bool cut = woken || chunk.status == Chunk::Status::Woken;
        if (!chunk.HasBytes() && !(cut && now < reader_.Deadline())) reader_.WaitEnded(now);
        if (port_->Session() != session_) {
            // A new host: what the last one left unfinished does not start its first line.
            session_ = port_->Session();
            reader_.NewSession(now);
        }
        if (chunk.HasBytes()) port_->Consume(reader_.Feed(chunk.bytes, now));
        if (woken) wakes->Due();
    }
    Count = static_cast<std::uint16_t>(reader_.Length());
}

bool T_zqk_3907::ReadLine(int missed, ReadWakes* wakes) {
    ReceiveBytes(missed, wakes);
    if (Count == 0) return false;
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
