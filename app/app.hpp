#pragma once

#include <functional>
#include <memory>
#include <string>

#include "control_http.hpp"
#include "control_socket.hpp"
#include "event_hub.hpp"
#include "event_log.hpp"
#include "options.hpp"
#include "port_choice.hpp"
#include "pty.hpp"
#include "scenario.hpp"
#include "simulator.hpp"
#include "transcript.hpp"

namespace zqk {

// One running simulator as both front ends have it: the port, the event hub with the front
// end's consumer and the transcript behind it, the simulator and the control socket. Open and
// close are reported the same way for both, as events.
class App {
  public:
    // How a run starts: the window opens a port at OPEN; headless serves options.port at once.
    enum class Start { Idle, Serving };

    // frontEnd takes every event; quit is called when a control client asks the program to stop.
    // timing paces the poll loop and the clock; backlog bounds what a consumer that falls behind
    // may have waiting. Throws std::runtime_error naming the port, the transcript or the control
    // socket when it cannot be had; nothing is left behind then, not even a new transcript file.
    App(const ProgramOptions& options, EventConsumer& frontEnd, std::function<void()> quit,
        const Simulator::Options& timing, Start start = Start::Idle, EventHub::Limits backlog = {});
    App(const ProgramOptions& options, EventConsumer& frontEnd, std::function<void()> quit,
        Start start = Start::Idle);
    // Gives the port back (reporting it), removes the control socket and the pseudo-terminal's
    // link, and lets the consumers take what is left.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Makes the pseudo-terminal now, before Open, so that a host may be pointed at it; returns
    // what the host should open. Throws std::runtime_error with the reason.
    std::string MakeVirtualPort(const PtyPort& port);
    // Opens the port and serves it; returns its name. Throws std::runtime_error naming the port
    // and the reason, and then stays as it was.
    std::string Open(const PortChoice& port);
    // Stops serving and gives the port back; the pseudo-terminal stays for the next Open.
    void Close();
    bool IsOpen() const { return simulator_->IsOpen(); }

    Simulator& simulator() { return *simulator_; }
    // What control over HTTP serves of this instrument, with control as its commands; needs
    // the events kept (options.controlHttp or keptEventBytes).
    HttpInstrument Served(std::function<std::string(std::string_view)> control);

  private:
    void Post(EventBody body);
    HostObserver HostEvents();
    std::string Serve(OpenedPort opened, const PortChoice& port);

    ProgramOptions options_;
    std::unique_ptr<Transcript> transcript_;
    std::unique_ptr<EventLog> events_;
    EventHub hub_;
    std::unique_ptr<PseudoTerminal> pty_;
    std::unique_ptr<Simulator> simulator_;
    std::unique_ptr<ControlSocket> control_;
    std::function<void()> quit_;
    // From the first opening of the port on, until the end of its steps.
    std::unique_ptr<ScenarioRunner> scenario_;
    std::unique_ptr<ControlHttp> http_;
};

// The routes of control over HTTP for instruments, with the token that options name read from
// its file. Throws std::runtime_error naming the file when it cannot be used.
HttpRoutes HttpRoutesFor(const ProgramOptions& options, std::vector<HttpInstrument> instruments);

}  // namespace zqk
