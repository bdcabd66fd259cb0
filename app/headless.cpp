#include "headless.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app.hpp"
#include "fd_writer.hpp"
#include "program.hpp"
#include "text_forms.hpp"

namespace zqk {

namespace {

// Writes each event as one line, at once, so a host's test sees it as it happens; notes go to
// standard error.
class PrintedEvents final : public EventConsumer {
  public:
    PrintedEvents(std::FILE* out, std::FILE* err) : out_(::fileno(out)), err_(err) {
        std::fflush(out);
    }

    void Consume(const EventBatch& batch, std::size_t dropped) override {
        std::string lines;
        if (dropped > 0) {
            lines = "# " + std::to_string(dropped) +
                    " event lines dropped: standard output was not read\n";
        }
        for (const Event& event : batch) lines += Line(event.body);
        out_.Write(lines);
    }
    void Abandon() override { out_.Abandon(); }

  private:
    std::string Line(const EventBody& body) {
        auto line = [](std::string_view tag, std::string_view text) {
            return std::string(tag) + " " + std::string(text) + "\n";
        };
        return std::visit(
            Overloaded{
                [&](const event::Received& r) { return line("<", EscapeText(r.line)); },
                [&](const event::Sent& s) { return line(">", EscapeText(s.line)); },
                [&](const event::Failed& f) { return line("!", EscapeText(f.message)); },
                [&](const event::LineLost& l) { return line("!", EscapeText(l.message)); },
                [&](const event::Changed& c) {
                    return line("=", c.field + " " + EscapeText(c.value));
                },
                [&](const event::Controlled& c) { return line("# ctl", EscapeText(c.command)); },
                [&](const event::Opened& o) { return line("# open", o.port); },
                [&](const event::Closed&) { return line("#", "closed"); },
                [&](const event::Host& h) {
                    if (h.news.kind == HostNews::Kind::Mismatch) {
                        return line("!", HostText(h.news));
                    }
                    return line("# host", HostText(h.news));
                },
                [&](const event::Noted& n) {
                    Say(n.message);
                    return std::string();
                },
                [&](const event::WriteFailed& w) {
                    Say(w.message);
                    return line("!", EscapeText(w.message));
                },
                [](const auto&) { return std::string(); },
            },
            body);
    }

    void Say(const std::string& message) {
        std::fprintf(err_, "zqk3907-sim: %s\n", message.c_str());
    }

    FdWriter out_;
    std::FILE* err_;
};

}  // namespace

int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err) {
    // The signals that stop the simulator, blocked since the start, are taken by sigwait below.
    const sigset_t stopSignals = StopSignals();
    PrintedEvents printed(out, err);
    std::unique_ptr<App> app;
    try {
        app = std::make_unique<App>(options, printed, [] { ::kill(::getpid(), SIGTERM); },
                                    App::Start::Serving);
    } catch (const std::exception& e) {
        std::fprintf(err, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    app.reset();
    return 0;
}

}  // namespace zqk
