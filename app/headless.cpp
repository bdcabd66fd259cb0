#include "headless.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "control.hpp"
#include "control_socket.hpp"
#include "fd_writer.hpp"
#include "process.hpp"
#include "text_forms.hpp"

namespace zqk {

namespace {

// Standard output and standard error, shared by every instrument the process serves.
class Output {
  public:
    Output(std::FILE* out, std::FILE* err)
        : out_(::fileno(out)), name_(DescriptorName(::fileno(out))), err_(err) {
        std::fflush(out);
    }

    void Write(std::string_view lines) {
        std::lock_guard lock(mu_);
        const int error = out_.Write(lines);
        if (error == ECANCELED) return;
        // A file at its size limit or on a full disk: said once, until a write succeeds.
        if (error != 0 && !failing_) {
            Say("cannot write standard output" + (name_.empty() ? "" : " " + name_) + ": " +
                std::strerror(error) + "; its events are lost until it can be written again");
        }
        failing_ = error != 0;
    }
    // Never waits, not even for another instrument's write.
    [[gnu::hot]] bool WriteAtOnce(std::string_view lines) {
        std::unique_lock lock(mu_, std::try_to_lock);
        return lock.owns_lock() && out_.WriteAtOnce(lines);
    }
    void Say(const std::string& message) {
        std::fprintf(err_, "zqk3907-sim: %s\n", message.c_str());
    }
    void Abandon() { out_.Abandon(); }

  private:
    std::mutex mu_;
    FdWriter out_;
    const std::string name_;
    bool failing_ = false;
    std::FILE* err_;
};

// Writes each event as one line, at once, so a host's test sees it as it happens; notes go to
// standard error. With several instruments, each line starts with the instrument's "@N ".
// The lines of a batch are made in one buffer, kept from batch to batch.
class PrintedEvents final : public EventConsumer {
  public:
    PrintedEvents(Output& output, std::string prefix)
        : output_(output), prefix_(std::move(prefix)) {}

    void Consume(const EventBatch& batch, std::size_t dropped) override {
        lines_.clear();
        if (dropped > 0) {
            lines_ += prefix_ + "# " + std::to_string(dropped) +
                      " event lines dropped: standard output was not read\n";
        }
        for (const Event& event : batch) Append(event.body);
        output_.Write(lines_);
    }
    [[gnu::hot]] bool ConsumeNow(std::span<const Event> batch) override {
        // Notes go to standard error, which may block: those wait for the thread.
        for (const Event& event : batch) {
            if (std::holds_alternative<event::Noted>(event.body) ||
                std::holds_alternative<event::WriteFailed>(event.body)) {
                return false;
            }
        }
        lines_.clear();
        for (const Event& event : batch) Append(event.body);
        return lines_.empty() || output_.WriteAtOnce(lines_);
    }
    // Every instrument's lines wait on the one standard output.
    const void* Reader() const override { return &output_; }
    void Abandon() override { output_.Abandon(); }

  private:
    // A line: the prefix, the tag, a space, its text, the end of the line.
    [[gnu::hot]] void Begin(std::string_view tag) {
        lines_ += prefix_;
        lines_ += tag;
        lines_ += ' ';
    }
    [[gnu::hot]] void Escaped(std::string_view tag, std::string_view bytes) {
        Begin(tag);
        AppendEscaped(lines_, bytes);
        lines_ += '\n';
    }
    void Plain(std::string_view tag, std::string_view text) {
        Begin(tag);
        lines_ += text;
        lines_ += '\n';
    }

    // Adds the event's line to lines_, when it has one.
    [[gnu::hot]] void Append(const EventBody& body) {
        VisitInPlace(body,
                     Overloaded{
                         [&](const event::Received& r) {
                             if (r.logged) Escaped("<", r.line);
                         },
                         [&](const event::Sent& s) { Escaped(">", s.line); },
                         [&](const event::Failed& f) { Escaped("!", f.message); },
                         [&](const event::LineLost& l) { Escaped("!", l.message); },
                         [&](const event::LineDropped& d) { Escaped("!", d.message); },
                         [&](const event::Changed& c) {
                             Begin("=");
                             lines_ += c.field;
                             lines_ += ' ';
                             AppendEscaped(lines_, c.value);
                             lines_ += '\n';
                         },
                         // The state as a whole is the window's; the changes are told one by one.
                         [](const event::Refreshed&) {},
                         [](const event::Ticked&) {},
                         [&](const event::Controlled& c) {
                             Escaped(c.scenario ? "# scenario" : "# ctl", c.command);
                         },
                         [&](const event::Powered& p) { Plain("# power", p.on ? "on" : "off"); },
                         [&](const event::Opened& o) { Plain("# open", o.port); },
                         [&](const event::Closed&) { Plain("#", "closed"); },
                         [&](const event::Host& h) {
                             Plain(IsTrouble(h.news) ? "!" : "# host", HostText(h.news));
                         },
                         [&](const event::Noted& n) { output_.Say(prefix_ + n.message); },
                         [&](const event::WriteFailed& w) {
                             output_.Say(prefix_ + w.message);
                             Escaped("!", w.message);
                         },
                     });
    }

    Output& output_;
    const std::string prefix_;
    std::string lines_;
};

// Several instruments from one process: each an App of its own, their events on the one
// standard output, and one control socket whose commands name the instrument ("@3 get A0").
class Instruments {
  public:
    Instruments(const ProgramOptions& options, Output& output, const std::function<void()>& quit) {
        RaiseDescriptorLimit();
        const auto n = static_cast<std::size_t>(options.instances);
        for (std::size_t i = 0; i < n; ++i) {
            printed_.push_back(std::make_unique<PrintedEvents>(output, Name(i) + " "));
        }
        apps_.resize(n);
        // Side by side: a serial port or pseudo-terminal settles for a while after it is set up.
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::string failure;
        auto open = [&] {
            for (std::size_t i; (i = next++) < n;) {
                try {
                    apps_[i] = std::make_unique<App>(InstanceOptions(options, static_cast<int>(i)),
                                                     *printed_[i], quit, App::Start::Serving);
                } catch (const std::exception& e) {
                    std::lock_guard lock(mu);
                    if (failure.empty()) failure = "instrument " + Name(i) + ": " + e.what();
                    next = n;
                }
            }
        };
        std::vector<std::thread> openers(std::min(n, kOpenersAtOnce));
        for (auto& opener : openers) opener = std::thread(open);
        for (auto& opener : openers) opener.join();
        if (!failure.empty()) {
            Close();
            throw std::runtime_error(failure);
        }
        const auto notice = [&output](const std::string& message) { output.Say(message); };
        if (!options.control.empty()) {
            control_ = std::make_unique<ControlSocket>(options.control);
            control_->Start([this, quit](std::string_view line) { return Run(line, quit); },
                            notice);
        }
        if (options.controlHttp) {
            // Each instrument's commands as the socket takes them, named by its number.
            std::vector<HttpInstrument> served;
            for (std::size_t i = 0; i < n; ++i) {
                served.push_back(apps_[i]->Served([this, quit, i](std::string_view line) {
                    return Run(Name(i) + " " + std::string(line), quit);
                }));
            }
            http_ = std::make_unique<ControlHttp>(*options.controlHttp,
                                                  HttpRoutesFor(options, std::move(served)));
            http_->Start(notice);
        }
    }
    ~Instruments() {
        http_.reset();
        control_.reset();
        Close();
    }
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

  private:
    static constexpr std::size_t kOpenersAtOnce = 256;

    static std::string Name(std::size_t index) { return "@" + std::to_string(index); }

    // The last made goes first, as members would.
    void Close() {
        while (!apps_.empty()) apps_.pop_back();
    }

    std::string Run(std::string_view line, const std::function<void()>& quit) {
        const std::string which =
            "error name the instrument first, @0 to @" + std::to_string(apps_.size() - 1);
        if (!line.starts_with('@')) return which;
        const auto space = line.find(' ');
        std::size_t index = 0;
        const std::string_view number =
            line.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
        auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), index);
        if (number.empty() || err != std::errc() || end != number.data() + number.size() ||
            index >= apps_.size()) {
            return which;
        }
        const std::string_view command =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        return RunControlCommand(apps_[index]->simulator(), command, quit);
    }

    std::vector<std::unique_ptr<PrintedEvents>> printed_;
    std::vector<std::unique_ptr<App>> apps_;
    std::unique_ptr<ControlSocket> control_;
    std::unique_ptr<ControlHttp> http_;
};

}  // namespace

int RunHeadless(const ProgramOptions& options, std::FILE* out, std::FILE* err) {
    const FineTimer timer(options.pace);
    Output output(out, err);
    PrintedEvents printed(output, "");
    const auto quit = [] { RequestStop(); };
    std::unique_ptr<App> app;
    std::unique_ptr<Instruments> instruments;
    try {
        if (!options.numbered) {
            app = std::make_unique<App>(options, printed, quit, App::Start::Serving);
        } else {
            instruments = std::make_unique<Instruments>(options, output, quit);
        }
    } catch (const std::exception& e) {
        output.Say(e.what());
        return 1;
    }
    // Held since the start, so that one that came meanwhile is seen now.
    WaitForStopRequest();
    return 0;
}

}  // namespace zqk
