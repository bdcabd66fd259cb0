#include "headless.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "control.hpp"
#include "control_socket.hpp"
#include "port_choice.hpp"
#include "simulator.hpp"
#include "text_forms.hpp"
#include "transcript.hpp"

namespace zqk {

namespace {

// Writes each event as one line and flushes it, so a host's test sees it at once. The writing
// is done on a thread of its own: a reader that stops reading must not stop the instrument.
class PrintedEvents final : public SimulatorEvents {
  public:
    // Past this much unread output, lines are counted instead of kept.
    static constexpr std::size_t kMaxBacklog = 64 << 20;

    explicit PrintedEvents(std::FILE* out) : out_(out), writer_(&PrintedEvents::Write, this) {}
    // Writes what is left, then stops.
    ~PrintedEvents() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake_.notify_one();
        writer_.join();
    }

    void Print(std::string_view tag, std::string_view text) {
        std::string line = std::string(tag) + " " + std::string(text) + "\n";
        {
            std::lock_guard lock(mu_);
            if (backlog_ + line.size() > kMaxBacklog) {
                ++dropped_;
                return;
            }
            backlog_ += line.size();
            queue_.push_back(std::move(line));
        }
        wake_.notify_one();
    }

    void Received(const std::string& line) override { Print("<", EscapeText(line)); }
    void Sent(const std::string& line) override { Print(">", EscapeText(line)); }
    void Failed(const std::string& message) override { Print("!", EscapeText(message)); }
    void LineLost(const std::string& message) override { Print("!", EscapeText(message)); }
    void Changed(std::string_view field, const std::string& value) override {
        Print("=", std::string(field) + " " + EscapeText(value));
    }
    void Controlled(const std::string& command) override { Print("# ctl", EscapeText(command)); }

  private:
    void Write() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::deque<std::string> lines;
            lines.swap(queue_);
            const std::size_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            for (const std::string& line : lines) std::fputs(line.c_str(), out_);
            if (dropped > 0) {
                std::fprintf(out_, "# %zu event lines dropped: standard output was not read\n",
                             dropped);
            }
            std::fflush(out_);
            lock.lock();
            for (const std::string& line : lines) backlog_ -= line.size();
        }
    }

    std::FILE* out_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    std::size_t backlog_ = 0;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

}  // namespace

int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err) {
    // The signals that stop the simulator are taken by sigwait below; they are blocked before
    // any thread starts, so that no other thread is interrupted by them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A reader of our output that goes away must not end the simulator.
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Transcript> transcript;
    std::unique_ptr<PseudoTerminal> pty;
    OpenedPort port;
    PrintedEvents printed(out);
    std::vector<SimulatorEvents*> receivers = {&printed};
    std::unique_ptr<EventFanout> events;
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ControlSocket> control;
    // Everything that can fail comes first, so that a failure leaves nothing half-started.
    try {
        if (!options.transcript.empty())
            transcript = std::make_unique<Transcript>(options.transcript);
        port = OpenPort(*options.port, options.pace, pty);
        if (transcript) receivers.push_back(transcript.get());
        events = std::make_unique<EventFanout>(receivers);
        simulator =
            std::make_unique<Simulator>(*events, RandomFor(options), SimulatorOptionsFor(options));
        if (!options.control.empty()) {
            control = std::make_unique<ControlSocket>(options.control, [&](std::string_view line) {
                return RunControlCommand(*simulator, line, [] { ::kill(::getpid(), SIGTERM); });
            });
        }
    } catch (const std::exception& e) {
        std::fprintf(err, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    if (auto warning = port.link->ConfigWarning(); !warning.empty()) {
        std::fprintf(err, "zqk3907-sim: warning: %s\n", warning.c_str());
    }
    const auto* tcp = std::get_if<TcpListen>(&*options.port);
    if (tcp && !IsLoopback(tcp->host)) {
        std::fprintf(err, "zqk3907-sim: note: listening on %s, not only on this machine\n",
                     port.name.c_str());
    }

    printed.Print("# open", port.name);
    if (transcript) transcript->Opened(port.name);
    simulator->SetClockOn(true);
    simulator->Open(std::move(port.link));
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    control.reset();
    simulator.reset();
    pty.reset();
    if (transcript) transcript->Closed();
    printed.Print("#", "closed");
    return 0;
}

}  // namespace zqk
