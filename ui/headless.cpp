#include "headless.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <stdexcept>

#include "simulator.hpp"

namespace zqk {

std::string EscapeText(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 32 || byte >= 127) {
            out += {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
        } else {
            out += c;
        }
    }
    return out;
}

std::unique_ptr<T_zqk_3907> OpenChosenPort(const ProgramOptions& options,
                                           std::unique_ptr<PseudoTerminal>& pty) {
    std::unique_ptr<T_zqk_3907> link;
    if (options.pty) {
        pty = std::make_unique<PseudoTerminal>(options.ptyLink);
        link = T_zqk_3907::Create(pty->DupMaster(), pty->SlaveName());
    } else if (options.port) {
        link = T_zqk_3907::Create(*options.port);
    } else {
        link = T_zqk_3907::Create(*options.device);
    }
    if (!link->Opened()) throw std::runtime_error(link->OpenError());
    return link;
}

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

  private:
    std::FILE* out_;
    std::mutex mu_;
};

std::string DevicePath(const T_zqk_3907& link) {
    auto* real = dynamic_cast<const BlockSerial*>(link.Serial.get());
    return real ? real->Device() : link.PortName;
}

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

    std::unique_ptr<PseudoTerminal> pty;
    std::unique_ptr<T_zqk_3907> link;
    try {
        link = OpenChosenPort(options, pty);
    } catch (const std::exception& e) {
        std::fprintf(err, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    if (auto warning = link->ConfigWarning(); !warning.empty()) {
        std::fprintf(err, "zqk3907-sim: warning: %s\n", warning.c_str());
    }

    PrintedEvents events(out);
    events.Print("# open", DevicePath(*link));
    {
        Simulator simulator(events);
        simulator.SetClockOn(true);
        simulator.Open(std::move(link));
        int signal = 0;
        while (sigwait(&stopSignals, &signal) != 0) {
        }
    }
    pty.reset();
    events.Print("#", "closed");
    return 0;
}

}  // namespace zqk
