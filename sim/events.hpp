#pragma once

#include <chrono>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host_news.hpp"
#include "instrument.hpp"
#include "overloaded.hpp"

namespace zqk {

// What the simulator tells its front ends, as plain values.
namespace event {
// Every line read from the host, as it came.
struct Received {
    std::string line;
    // False for the bare debug-mode access word, which the log leaves out.
    bool logged = true;
};
// A reply line as the instrument sent it, without CR LF.
struct Sent {
    std::string line;
};
// A failure of a command, worded as the error box shows it.
struct Failed {
    std::string message;
};
// A watched field of the instrument took a new value.
struct Changed {
    std::string field;
    std::string value;
};
// The end of a poll step: the display shows the instrument as it is now.
struct Refreshed {
    dev instrument;
};
// A clock tick advanced the run.
struct Ticked {
    dev instrument;
};
// The line went away (device unplugged, other end closed); said once until it comes back.
struct LineLost {
    std::string message;
};
// A line came that was too long to take, and was dropped; said once a line.
struct LineDropped {
    std::string message;
};
// A command came on the control channel, or from the scenario file; its effects follow.
struct Controlled {
    std::string command;
    bool scenario = false;
};
// The instrument was switched off (its line dead, CTS, DSR and CD off) or on again, serving
// once the pause after opening its port is over.
struct Powered {
    bool on = false;
};
// The port is open and served under this name.
struct Opened {
    std::string port;
};
// The port has been given back.
struct Closed {};
// Something about the port the user should know (settings it refused, who can reach it).
struct Noted {
    std::string message;
};
// One of the program's own records (the transcript) cannot be written; the line goes on. Said
// when writes start to fail, not on every one.
struct WriteFailed {
    std::string message;
};
// The host came, went, was turned away or set its line.
struct Host {
    HostNews news;
};
}  // namespace event

using EventBody = std::variant<event::Received, event::Sent, event::Failed, event::Changed,
                               event::Refreshed, event::Ticked, event::LineLost, event::LineDropped,
                               event::Controlled, event::Powered, event::Opened, event::Closed,
                               event::Noted, event::WriteFailed, event::Host>;

struct Event {
    std::chrono::steady_clock::time_point at;
    EventBody body;
};
using EventBatch = std::vector<Event>;

// Where events go. Post never blocks and may be called from any thread; batches arrive in the
// order they were posted. The sink takes what it keeps of a batch (it may move the events'
// members out); the poster then uses the events' storage again.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void Post(std::span<Event> batch) = 0;
};

}  // namespace zqk
