#include "line_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.hpp"
#include "socket_client.hpp"
#include "system_serial_port.hpp"
#include "tcp_port.hpp"

namespace zqk {
namespace {

using namespace std::chrono_literals;
using Clock = LineWork::Clock;

// A line's work for the tests: each run takes what the port holds up to its first LF, as a
// line's reading does, and asks for the wait that the test's plan gives for that run.
class LineOfTest final : public LineWork {
  public:
    using Plan = std::function<Wait(int run)>;
    // What to send for each line read, as the instrument answers.
    using Answer = std::function<std::string(const std::string& line)>;

    LineOfTest(SerialPort& port, Plan plan = {}, Answer answer = {})
        : port_(port), plan_(std::move(plan)), answer_(std::move(answer)) {}

    Wait Run() override {
        if (inside_.exchange(true)) ADD_FAILURE() << "two runs at once";
        if (over_) ADD_FAILURE() << "a run after Stop returned";
        const Chunk chunk = port_.Read(0);
        std::size_t n = 0;
        if (chunk.HasBytes()) {
            const auto lf = std::find(chunk.bytes.begin(), chunk.bytes.end(), '\n');
            n = lf == chunk.bytes.end() ? chunk.bytes.size()
                                        : static_cast<std::size_t>(lf - chunk.bytes.begin()) + 1;
        }
        std::lock_guard lock(mu_);
        const std::string bytes(chunk.bytes.begin(),
                                chunk.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        port_.Consume(n);
        got_ += bytes;
        line_ += bytes;
        if (answer_ && !line_.empty() && line_.back() == '\n') {
            const std::string reply = answer_(line_);
            port_.SendBytes(
                std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
            line_.clear();
        }
        ++runs_;
        const Wait wait = plan_ ? plan_(runs_) : Wait{};
        inside_ = false;
        changed_.notify_all();
        return wait;
    }

    // Waits until done(what came, runs so far) holds; false after a minute, which only a fault
    // takes.
    bool AwaitUntil(const std::function<bool(const std::string&, int)>& done) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, 60s, [&] { return done(got_, runs_); });
    }
    bool AwaitRuns(int runs) {
        return AwaitUntil([&](const std::string&, int n) { return n >= runs; });
    }
    bool AwaitGot(const std::string& text) {
        return AwaitUntil([&](const std::string& got, int) { return got == text; });
    }
    int Runs() {
        std::lock_guard lock(mu_);
        return runs_;
    }
    // Stop has returned: a run from now on is a fault.
    void Over() { over_ = true; }

  private:
    SerialPort& port_;
    Plan plan_;
    Answer answer_;
    std::string line_;
    std::atomic<bool> inside_ = false;
    std::atomic<bool> over_ = false;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string got_;
    int runs_ = 0;
};

// Counts the driver's looks at the port: each Serve is one.
class LookCounter final : public ForwardingPort {
  public:
    using ForwardingPort::ForwardingPort;
    void Serve() override {
        ++looks;
        ForwardingPort::Serve();
    }
    std::atomic<int> looks = 0;
};

// The port on the device end of a test's pseudo-terminal, raw, as a link has it.
std::unique_ptr<SystemSerialPort> PortOn(test::PtyPair& pty) {
    auto port = std::make_unique<SystemSerialPort>();
    port->Connect(pty.SlavePath(), "pty");
    port->Config(9600, 8, 'N', 1, false, false);
    return port;
}

TEST(LineDriverPty, ReadsWhatComesAPieceAtATimeAndAllOfABurstBeyondOneRead) {
    test::PtyPair pty;
    auto port = PortOn(pty);
    ASSERT_TRUE(port->IsOpen());
    LineOfTest work(*port);
    LineDriver driver(work, *port);
    driver.Start();
    pty.Host().Write("a");
    ASSERT_TRUE(work.AwaitGot("a"));
    pty.Host().Write("bc\n");
    ASSERT_TRUE(work.AwaitGot("abc\n"));
    // More than one read of the port takes, in many lines: every line is read, though the
    // system tells of its readiness once.
    std::string burst;
    for (int i = 0; i < 400; ++i) burst += std::string(60, static_cast<char>('a' + i % 26)) + "\n";
    std::thread host([&] { pty.Host().Write(burst); });
    EXPECT_TRUE(work.AwaitGot("abc\n" + burst));
    host.join();
    driver.Stop();
}

TEST(LineDriverPty, ASilentLineWakesNothingAndInputWaitsWhileTheWorkWantsNone) {
    test::PtyPair pty;
    LookCounter port(PortOn(pty));
    std::atomic<bool> wantInput = false;
    LineOfTest work(port, [&](int) { return LineWork::Wait{.input = wantInput.load()}; });
    LineDriver driver(work, port);
    driver.Start();
    ASSERT_TRUE(work.AwaitRuns(1));
    // Silence: nothing but the poke brings the driver to look again.
    driver.Poke();
    ASSERT_TRUE(work.AwaitRuns(2));
    EXPECT_EQ(port.looks, 2) << "the driver looked with nothing to look for";
    // Input that comes while the work wants none is noted, not run for.
    pty.Host().Write("x\n");
    const auto deadline = Clock::now() + 60s;
    while (port.looks < 3 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(port.looks, 3) << "the input was not seen";
    EXPECT_EQ(work.Runs(), 2) << "a run for input the work did not want";
    // Once the work wants it, the input noted brings its run.
    wantInput = true;
    driver.Poke();
    ASSERT_TRUE(work.AwaitGot("x\n"));
    pty.Host().Write("y\n");
    EXPECT_TRUE(work.AwaitGot("x\ny\n"));
    driver.Stop();
}

// A port that holds what it is sent until the line has room, as a port whose line holds it off:
// its Waits then name its descriptor for writing as well as for reading.
class HoldingPort final : public ForwardingPort {
  public:
    using ForwardingPort::ForwardingPort;
    void SendBytes(std::span<const std::uint8_t>) override { holding = true; }
    PortWaits Waits() override {
        PortWaits waits = ForwardingPort::Waits();
        if (holding) waits.writable = waits.readable[0];
        return waits;
    }
    void Serve() override {
        if (holding.exchange(false)) ++written;
        ForwardingPort::Serve();
    }
    std::atomic<bool> holding = false;
    std::atomic<int> written = 0;
};

TEST(LineDriverPty, ADescriptorWaitedOnToReadAndToWriteIsWatchedOnceForBoth) {
    test::PtyPair pty;
    HoldingPort port(PortOn(pty));
    LineOfTest work(port, {}, [](const std::string&) { return "held"; });
    LineDriver driver(work, port);
    driver.Start();
    pty.Host().Write("a\n");
    ASSERT_TRUE(work.AwaitGot("a\n"));
    // The line has room: the port is let write what it holds, with no run for it.
    const auto deadline = Clock::now() + 60s;
    while (port.written == 0 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(port.written, 1) << "no wait for room to write";
    pty.Host().Write("z\n");
    EXPECT_TRUE(work.AwaitGot("a\nz\n")) << "the wait to read went with the wait to write";
    driver.Stop();
}

TEST(LineDriverTcp, AHostThatTakesTheLastOnesPlaceAtOnceIsHeard) {
    TcpPort port("127.0.0.1", 0);
    const std::string device = port.Device();
    const int number = std::stoi(device.substr(device.rfind(':') + 1));
    std::atomic<bool> wantInput = true;
    LineOfTest work(port, [&](int) { return LineWork::Wait{.input = wantInput.load()}; });
    LineDriver driver(work, port);
    driver.Start();
    std::string heard;
    std::optional<test::SocketClient> host(test::SocketClient::Tcp(number));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(host->Connected());
        std::string line = "host " + std::to_string(i) + "\n";
        host->Send(line);
        ASSERT_TRUE(work.AwaitGot(heard += line));
        // The host leaves and the next comes while the work reads nothing: one read of the port
        // then lets the one go and takes the other, whose socket is likely to get the same
        // number.
        wantInput = false;
        const int runs = work.Runs();
        driver.Poke();
        ASSERT_TRUE(work.AwaitRuns(runs + 1));
        host.reset();
        host.emplace(test::SocketClient::Tcp(number));
        wantInput = true;
        driver.Poke();
        ASSERT_TRUE(work.AwaitRuns(runs + 2));
        // What the new host sends from now on is heard.
        line = "again " + std::to_string(i) + "\n";
        host->Send(line);
        ASSERT_TRUE(work.AwaitGot(heard += line));
    }
    driver.Stop();
}

// Hosts that stop reading, as many as the loop has threads, while their lines are sent far more
// than the system holds for them: each line keeps what its host does not take, and another
// line on the same loop is served all the while.
TEST(LineDriverTcp, HostsThatDoNotReadHoldUpNoOtherLineOnTheLoop) {
    struct Line {
        explicit Line(LineOfTest::Answer answer)
            : port("127.0.0.1", 0),
              work(port, {}, std::move(answer)),
              driver(work, port),
              number(std::stoi(port.Device().substr(port.Device().rfind(':') + 1))) {
            driver.Start();
        }
        TcpPort port;
        LineOfTest work;
        LineDriver driver;
        int number;
    };
    const std::string flood(8 << 20, 'x');
    std::vector<std::unique_ptr<Line>> stalled;
    std::vector<test::SocketClient> deaf;
    for (int i = 0; i < EventLoop::kThreads; ++i) {
        stalled.push_back(std::make_unique<Line>([&](const std::string&) { return flood; }));
        deaf.push_back(test::SocketClient::Tcp(stalled.back()->number));
        deaf.back().Send("flood\n");
        ASSERT_TRUE(stalled.back()->work.AwaitGot("flood\n"));
    }
    Line served([](const std::string& line) { return "ok " + line; });
    auto host = test::SocketClient::Tcp(served.number);
    for (int i = 0; i < 20; ++i) {
        const std::string line = std::to_string(i) + "\n";
        host.Send(line);
        EXPECT_EQ(host.ReadLine(), "ok " + line);
    }
    served.driver.Stop();
    for (auto& line : stalled) {
        EXPECT_TRUE(line->port.Waits().holding) << "the flood went somewhere";
        line->driver.Stop();
    }
}

TEST(LineDriver, RunsWhenTheTimeItsWorkAsksForComes) {
    test::PtyPair pty;
    LookCounter port(PortOn(pty));
    LineOfTest work(port, [](int run) {
        // Five runs each a millisecond after the one before, then none but for input.
        return run <= 5 ? LineWork::Wait{Clock::now() + 1ms, false} : LineWork::Wait{};
    });
    LineDriver driver(work, port);
    driver.Start();
    ASSERT_TRUE(work.AwaitRuns(6));
    driver.Poke();
    ASSERT_TRUE(work.AwaitRuns(7));
    EXPECT_EQ(work.Runs(), 7) << "a run with nothing due";
    driver.Stop();
}

TEST(LineDriver, NeverRunsTwiceAtOnceAndNeverAfterStop) {
    test::PtyPair pty;
    auto port = PortOn(pty);
    // Each run asks for the next at once: the driver is as busy as it gets.
    LineOfTest work(*port, [](int) { return LineWork::Wait{Clock::now(), true}; });
    auto driver = std::make_unique<LineDriver>(work, *port);
    driver->Start();
    std::vector<std::thread> pokers;
    for (int t = 0; t < 4; ++t) {
        pokers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) driver->Poke();
        });
    }
    std::thread host([&] {
        for (int i = 0; i < 200; ++i) pty.Host().Write("n\n");
    });
    ASSERT_TRUE(work.AwaitUntil([](const std::string& got, int) { return got.size() == 400; }));
    host.join();
    for (std::thread& poker : pokers) poker.join();
    driver->Stop();
    work.Over();
    driver->Poke();
    driver.reset();
    // Whatever the loop still held for the driver is done by the time a handler posted after
    // it runs.
    LoopShare after;
    std::promise<void> ran;
    after.Post([&] { ran.set_value(); });
    ran.get_future().wait();
    after.Finish([] {});
}

}  // namespace
}  // namespace zqk
