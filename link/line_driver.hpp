#pragma once

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "event_loop.hpp"
#include "line_work.hpp"
#include "serial_port.hpp"

namespace zqk {

// Runs one line's work for its port on the process's loop, so that a line costs no thread of
// its own: at Start, when the time of its Wait comes, when the port's input arrives while the
// Wait says input, when the port has written all it held, and after Poke. Between runs it waits for
// what the port's Waits name (its descriptors, its own due time) and lets the port Serve what they
// bring. Runs never overlap: they and the port's calls are on the driver's strand. A silent line
// wakes nothing.
class LineDriver {
  public:
    // work, port and clock (the time of the work's Waits) must outlive the driver; none is
    // called before Start.
    LineDriver(LineWork& work, SerialPort& port,
               const LineClock& clock = SteadyLineClock::Instance());
    // Work that has no port (a clock alone): its runs come at its times and after Poke.
    explicit LineDriver(LineWork& work, const LineClock& clock = SteadyLineClock::Instance());
    // Stops, if not stopped yet.
    ~LineDriver();
    LineDriver(const LineDriver&) = delete;
    LineDriver& operator=(const LineDriver&) = delete;

    // The first run, soon; once.
    void Start();
    // A run soon, whatever the Wait said; safe from any thread, and a no-op once stopping.
    void Poke();
    // From any thread but the loop's: once it returns, no run runs or will, and the port is
    // called no more.
    void Stop();

  private:
    // Why the strand looks again.
    enum class Cause : std::uint8_t { Start, Poke, Again, Time, Readable, Writable };
    // One handle of the port's, waited on without taking it: the system's part
    // (line_driver_posix.cpp, line_driver_windows.cpp).
    class HandleWatch;
    struct EndWatch {
        void operator()(HandleWatch* watch) const;
    };
    using Watch = std::unique_ptr<HandleWatch, EndWatch>;
    static Watch MakeWatch(boost::asio::io_context& io, WaitHandle handle);

    [[gnu::hot]] void Look(Cause cause);
    // Lets the port serve what its waits found or what fell due; then as Follow().
    [[gnu::hot]] PortWaits Serve();
    // The port's waits, followed; none without a port.
    [[gnu::hot]] PortWaits Follow();
    // Keeps a watch on each handle that waits names, for reading, writing or both.
    [[gnu::hot]] void Follow(const PortWaits& waits);
    // Starts the slot's waits that are wanted and not pending; reads only when reads is set.
    // Their ends call Ended.
    [[gnu::hot]] void Arm(bool reads);
    // The system's part: starts one wait of the slot's watch.
    void Await(std::size_t slot, bool write);
    [[gnu::hot]] void Ended(std::size_t slot, bool write, std::uint64_t serial,
                            boost::system::error_code ec);
    // Waits, in time, for the sooner of the work's time and the port's.
    [[gnu::hot]] void SetTimer(LineWork::Clock::time_point until);

    // What a clock other than the steady one calls at a time the driver waits for; the driver's
    // own while it lives.
    struct Due {
        std::mutex mu;
        LineDriver* driver = nullptr;
    };

    LineWork& work_;
    SerialPort* port_;
    const LineClock& clock_;
    std::shared_ptr<Due> due_;
    LoopShare share_;
    boost::asio::steady_timer timer_;
    // The strand's alone.
    LineWork::Wait wait_{};
    LineWork::Clock::time_point armedFor_ = LineWork::Clock::time_point::max();
    // The port's input came since the last run (or may have: a handle newly waited on).
    bool readable_ = true;
    bool stopped_ = false;
    // The port held bytes it had not written yet, as of the last look.
    bool holding_ = false;
    // A look of its own is posted for what the port gives at once.
    bool again_ = false;
    // A handle the port's Waits name: its watch, whether it is waited on for reading and for
    // writing, whether each wait is pending, and a serial that tells a wait's end from that of
    // a watch gone since. The readable ones first, in their order; a writable one that is not
    // among them after.
    struct Slot {
        Watch watch;
        WaitHandle handle = kNoWaitHandle;
        bool read = false;
        bool write = false;
        bool reading = false;
        bool writing = false;
        std::uint64_t serial = 0;
    };
    std::array<Slot, 3> slots_;
    std::uint64_t epoch_ = 0;
    std::mutex mu_;
    bool stopping_ = false;
    bool started_ = false;
    std::atomic<bool> poked_ = false;
};

}  // namespace zqk
