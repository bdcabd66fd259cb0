#include "headless.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "control.hpp"
#include "control_socket.hpp"
#include "paced_port.hpp"
#include "simulator.hpp"
#include "tcp_port.hpp"
#include "text_forms.hpp"
#include "transcript.hpp"

namespace zqk {

namespace {

// Writes each event as one line and flushes it, so a host's test sees it at once.
class PrintedEvents final : public SimulatorEvents {
  public:
    explicit PrintedEvents(std::FILE* out) : out_(out) {}

    void Print(std::string_view tag, std::string_view text) {
        std::lock_guard lock(mu_);
        std::fprintf(out_, "%.*s %.*s\n", static_cast<int>(tag.size()), tag.data(),
                     static_cast<int>(text.size()), text.data());
        std::fflush(out_);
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
    std::FILE* out_;
    std::mutex mu_;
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
    ChosenPort port;
    PrintedEvents printed(out);
    std::vector<SimulatorEvents*> receivers = {&printed};
    std::unique_ptr<EventFanout> events;
    std::unique_ptr<Simulator> simulator;
    std::unique_ptr<ControlSocket> control;
    // Everything that can fail comes first, so that a failure leaves nothing half-started.
    try {
        if (!options.transcript.empty())
            transcript = std::make_unique<Transcript>(options.transcript);
        port = OpenChosenPort(options, pty);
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
    if (options.tcp && options.tcpHost != "127.0.0.1" && options.tcpHost != "localhost") {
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
