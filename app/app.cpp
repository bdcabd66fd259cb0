/*
 * Builds one simulator with what surrounds it, joins the parts through the event hub and takes
 * them down in a fixed order. The constructor first acquires what can fail, then attaches the
 * consumers, starts the control endpoints and last serves the port if asked to. Open and a serving
 * start both end in Serve, which reports the port before the simulator gets its link. Commands
 * from the socket and from HTTP share one handler on the same simulator.
 */
#include "app.hpp"

#include <optional>
#include <utility>

#include "control.hpp"
#include "engine_settings.hpp"
#include "token_file.hpp"

namespace zqk {

App::App(const ProgramOptions& options, EventConsumer& frontEnd, std::function<void()> quit,
         const Simulator::Options& timing, Start start, EventHub::Limits backlog)
    : options_(options),
      hub_(backlog),
      simulator_(
          std::make_unique<Simulator>(hub_, RandomFor(options), timing, RandomFor(options))) {
    // In the order of what a failure would leave behind: the port and the control socket clean
    // up after themselves, a transcript may be a new file, so it comes last.
    std::optional<OpenedPort> opened;
    // The port is held here until the end of the constructor: Serve posts the Opened event, and
    // the transcript and the event log must be attached by then to get it.
    if (start == Start::Serving)
        opened = OpenPort(*options.port, options.pace, pty_, simulator_->Faults(), HostEvents(),
                          options.lenientLine);
    if (!options.control.empty()) control_ = std::make_unique<ControlSocket>(options.control);
    // A copy, because the handler below takes quit by move; Serve later hands quit_ to the
    // scenario runner.
    quit_ = quit;
    if (options.controlHttp || options.keptEventBytes > 0) {
        events_ = std::make_unique<EventLog>(options.controlHttp ? EventLog::kMaxBytes
                                                                 : options.keptEventBytes);
    }
    // One handler for the socket and HTTP alike.
    auto control = [this, quit = std::move(quit)](std::string_view line) {
        return RunControlCommand(*simulator_, line, quit);
    };
    if (options.controlHttp) {
        http_ = std::make_unique<ControlHttp>(*options.controlHttp,
                                              HttpRoutesFor(options, {Served(control)}));
    }
    if (!options.transcript.empty()) {
        transcript_ = std::make_unique<Transcript>(
            options.transcript,
            [this](const std::string& message) { Post(event::WriteFailed{message}); });
    }
    hub_.Add(frontEnd);
    if (transcript_) hub_.Add(*transcript_);
    if (events_) hub_.Add(*events_);
    const auto notice = [this](const std::string& message) { Post(event::Noted{message}); };
    if (control_) control_->Start(control, notice);
    if (http_) http_->Start(notice);
    // The clock runs even while no port is open yet; after a Close it stands still until the next
    // Serve.
    simulator_->SetClockOn(true);
    if (opened) Serve(std::move(*opened), *options.port);
}

App::App(const ProgramOptions& options, EventConsumer& frontEnd, std::function<void()> quit,
         Start start)
    : App(options, frontEnd, std::move(quit), SimulatorOptionsFor(options), start) {}

App::~App() {
    // The endpoints and the scenario go first because their callbacks use simulator_. IsOpen
    // dereferences it too, so its answer is taken before the reset. Closed is posted once the port
    // is gone, and the hub stops last so that this event still gets through.
    http_.reset();
    control_.reset();
    scenario_.reset();
    const bool wasOpen = IsOpen();
    simulator_.reset();
    pty_.reset();
    if (wasOpen) Post(event::Closed{});
    hub_.Stop();
}

// The result refers to this App and its event log, so it must not outlive them.
HttpInstrument App::Served(std::function<std::string(std::string_view)> control) {
    return {std::move(control), [this] { return StateJson(*simulator_); },
            [this] { return IsOpen(); }, events_.get()};
}

HttpRoutes HttpRoutesFor(const ProgramOptions& options, std::vector<HttpInstrument> instruments) {
    HttpRoutes routes{std::move(instruments), options.numbered, std::nullopt};
    // Without a file the token stays unset, and the HTTP server then refuses an address that is
    // not loopback.
    if (!options.controlTokenFile.empty()) routes.token = ReadTokenFile(options.controlTokenFile);
    return routes;
}

void App::Post(EventBody body) {
    hub_.Post(EventBatch{{std::chrono::steady_clock::now(), std::move(body)}});
}

HostObserver App::HostEvents() {
    // The simulator itself, not the pointer: a port gone with the simulator's last Close tells
    // of its host while the pointer is already reset.
    return [&simulator = *simulator_](const HostNews& news) { simulator.TellHost(news); };
}

std::string App::MakeVirtualPort(const PtyPort& port) {
    if (!pty_) pty_ = MakePseudoTerminal(port.link);
    return pty_->HostPath();
}

std::string App::Open(const PortChoice& port) {
    return Serve(OpenPort(port, options_.pace, pty_, simulator_->Faults(), HostEvents(),
                          options_.lenientLine),
                 port);
}

std::string App::Serve(OpenedPort opened, const PortChoice& port) {
    // One instant serves both as the time of Opened and as the scenario's start, so the steps are
    // timed from the moment the events show.
    const auto openedAt = std::chrono::steady_clock::now();
    hub_.Post(EventBatch{{openedAt, event::Opened{opened.name}}});
    if (auto warning = opened.link->Warning()) {
        Post(event::Noted{"warning: " + Describe(*warning)});
    }
    if (const auto* tcp = std::get_if<TcpListen>(&port); tcp && !IsLoopback(tcp->host)) {
        Post(event::Noted{"note: listening on " + opened.name + ", not only on this machine"});
    }
    simulator_->Open(std::move(opened.link));
    simulator_->SetClockOn(true);
    if (!options_.scenario.empty() && !scenario_) {
        scenario_ = std::make_unique<ScenarioRunner>(
            *simulator_, options_.scenario, options_.speed, openedAt, quit_,
            [this](const std::string& message) { Post(event::Noted{message}); });
    }
    return opened.name;
}

void App::Close() {
    if (!IsOpen()) return;
    simulator_->Close();
    simulator_->SetClockOn(false);
    Post(event::Closed{});
}

}  // namespace zqk
