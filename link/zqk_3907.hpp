#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "line_clock.hpp"
#include "line_reader.hpp"
#include "serial_port.hpp"

namespace zqk {

// The simulator's end of the serial line: gathers lines from the host, sends replies.
class T_zqk_3907 {
  public:
    static constexpr std::size_t BufSize = 65536;
    static constexpr int ByteTimeoutMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(LineReader::ByteTimeout).count());
    static constexpr int MissesPerLine = LineReader::MissesPerLine;
    static constexpr std::array<std::uint8_t, 11> TestFrame = {0x01, 0x25, 0x20, 0x5A, 0x31, 0x05,
                                                               0x30, 0x30, 0x3D, 0x35, 0x03};

    // The system's port on "COM" + portNumber, set to the instrument's line. Like the
    // instrument's own code it raises nothing when the port fails to open; its Failure() says
    // why.
    static std::unique_ptr<SerialPort> SystemPort(int portNumber);
    // The same on any serial device, by its path as given: never taken for a port number.
    static std::unique_ptr<SerialPort> SystemPort(const std::string& device);
    // The same on an open descriptor it takes over, such as a pseudo-terminal's master end.
    static std::unique_ptr<SerialPort> SystemPort(int fd, const std::string& deviceName);
    // The link on SystemPort(...) alone, named as the port is ("COM3", the path).
    static std::unique_ptr<T_zqk_3907> Create(int portNumber);
    static std::unique_ptr<T_zqk_3907> Create(const std::string& device);
    static std::unique_ptr<T_zqk_3907> Create(int fd, const std::string& deviceName);
    // The link over port, whole as it is to serve (a line put together in the simulator's
    // order, a test's scripted line).
    T_zqk_3907(std::unique_ptr<SerialPort> port, std::string portName);

    std::string PortName;
    std::string Line;
    std::uint16_t Count = 0;
    // Left unset: only what was just written is read, and a page stays unused until a line
    // that long needs it (64 KiB an instrument, a thousand instruments in one process).
    std::array<std::uint8_t, BufSize> Buf;

    // One line read, fed what arrives; it waits for nothing itself. BeginRead starts it at now,
    // `missed` of its byte waits passed already with the host silent.
    void BeginRead(LineClock::Clock::time_point now, int missed = 0) { reader_.Begin(now, missed); }
    // Takes what a look at the port found at now, the host's Session with it; waitRanOut says a
    // wait for bytes timed for this read ran out with none (one byte wait missed at least,
    // whatever the clock says). Returns how many bytes it used, for the caller to Consume. A
    // read ends at the LF, on the fourth miss, or at once on a line that is gone.
    [[gnu::hot]] std::size_t ReceiveBytes(const Chunk& chunk, std::uint64_t session,
                                          bool waitRanOut, LineClock::Clock::time_point now);
    bool Reading() const { return reader_.Reading(); }
    // When the read's time is up with no byte: the wait its caller is to keep at most.
    LineClock::Clock::time_point ReadDeadline() const { return reader_.Deadline(); }
    // Once the read ended: true when a non-empty line came, which Line then holds. A line too
    // long for Buf is dropped whole: TakeDroppedLine then says so, once.
    [[gnu::hot]] bool ReadLine();
    [[gnu::hot]] void SendLine(std::string_view text);
    void SendTestFrame();
    void SendBuffer();

    // The port, for the driver that waits for it between the line's runs.
    SerialPort& Port() { return *port_; }
    // The port's, as SerialPort says.
    bool Opened() const { return port_->IsOpen(); }
    std::optional<LinkError> Failure() const { return port_->Failure(); }
    std::optional<LinkError> Warning() const { return port_->Warning(); }
    bool LineLost() const { return port_->LineLost(); }
    std::string Device() const { return port_->Device(); }
    // What the port holds, or what comes within timeoutMs; the bytes stay until Consume.
    [[gnu::hot]] Chunk Read(int timeoutMs) { return port_->Read(timeoutMs); }
    [[gnu::hot]] void Consume(std::size_t n) { port_->Consume(n); }
    bool HasBufferedBytes() const { return port_->HasBufferedBytes(); }
    std::uint64_t Session() const { return port_->Session(); }
    void WaitForInput() { port_->WaitForInput(); }
    void Wake() { port_->Wake(); }
    void Cancel() { port_->Cancel(); }
    void SetStallNotice(std::function<void()> notice) { port_->SetStallNotice(std::move(notice)); }
    void SetLinesOn(bool on) { port_->SetLinesOn(on); }
    // Looks at the line without waiting, and leaves what came for the next read: a line that
    // takes nothing now (switched off) throws it away.
    void Look() { port_->Read(0); }
    // True once for each line dropped as too long since the last call.
    bool TakeDroppedLine() { return reader_.TakeDroppedLine(); }

  private:
    std::unique_ptr<SerialPort> port_;
    LineReader reader_{Buf};
    // The port's Session as of the last byte.
    std::uint64_t session_ = 0;
};

}  // namespace zqk
