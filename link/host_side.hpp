#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link_error.hpp"
#include "side_channel.hpp"

namespace zqk {

class PseudoTerminal;

// What the side channel learns of the host, for the port that serves the line.
class HostSink {
  public:
    virtual ~HostSink() = default;
    // Each called in the order things happened, under the side's lock; they must not block.
    // Of each HostChanged and LineSet the sink says HostSide::Placed once it knows where among
    // the host's bytes the news falls. A host came (true) or went.
    virtual void HostChanged(bool here) = 0;
    // The host set its line.
    virtual void LineSet(const side::LineSettings& line) = 0;
    // The host set its RTS and DTR.
    virtual void ModemSet(bool rts, bool dtr) = 0;
    // Something the user should know of the channel itself.
    virtual void Noted(const std::string& message) = 0;
};

// The side channel of one pseudo-terminal, from its making to its end, whether a port serves
// the line or not: a host program run through `zqk3907-sim host` finds a serial port there
// either way, with the instrument's lines off while none serves. Tells the serving port what the
// host does, and sees hosts come and go: as the last goes, the pseudo-terminal is freed at once
// when the host says it closed, so that it reopens the port at once. The line settings hosts
// set are the port's, read back by every host that comes.
//
// Threads: the process's event loop serves the channel; no thread waits for a placement.
class HostSide {
  public:
    // What the side asks of the system, for tests to stand in for.
    struct System {
        std::function<std::chrono::steady_clock::time_point()> now;
        // accept4 on the listener; -1 with errno set.
        std::function<int(int listener)> accept;
    };
    static System RealSystem();

    explicit HostSide(PseudoTerminal& pty);
    HostSide(PseudoTerminal& pty, System system);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

    // Why host programs cannot know the port, or cannot be seen to come and go.
    std::optional<LinkError> Warning() const { return warning_; }
    // The port that serves the line from now on, or none. A sink is told at once of a host
    // already there and of what it set; the hosts hear that the lines are on (off for none).
    void Attach(HostSink* sink);
    // The instrument's lines while a port serves: off while it is switched off. A port that
    // comes to serve starts with them on.
    void SetLinesOn(bool on);
    // Takes the pseudo-terminal's news of hosts now. Never with the sink's lock held.
    void Drain();
    // The sink has placed n of the news it was told among the host's bytes. Any thread, any
    // lock held.
    void Placed(std::size_t n);

    // How long accepting pauses when the process is out of descriptors; the sink is told once
    // until a host gets in again.
    static constexpr std::chrono::milliseconds kAcceptRetry{500};
    // How long a host's message that made news waits for the news to be placed before it is
    // answered: the host's next bytes come after the answer, and so after the news. Well
    // below how long the host waits for an answer.
    static constexpr std::chrono::milliseconds kPlaceLimit{200};
    // How long the side's end waits for the hosts to let go of the pseudo-terminal.
    static constexpr std::chrono::milliseconds kLetGoLimit{1000};

  private:
    // What waits on the loop: the listener, the hosts, the pause and the placement limits.
    struct Waits;

    void DrainLocked();
    // False when the client broke the protocol and is to be dropped.
    bool Handle(const std::string& message);
    // Under mu_: whether the port is served, and to a newcomer what the port's line is.
    void SayServed(int fd, bool withLine) const;
    // Under mu_: one more piece of news for the sink to place.
    void ToldLocked();

    PseudoTerminal& pty_;
    const System system_;
    side::Entry entry_;
    std::optional<LinkError> warning_;

    std::mutex mu_;
    HostSink* sink_ = nullptr;
    // What the hosts set, the port's: told to a port that comes to serve it, and to hosts.
    std::optional<side::LineSettings> line_;
    bool rts_ = true;
    bool dtr_ = true;
    bool linesOn_ = true;
    // Whether the hosts were last told the port is served; the loop's alone.
    bool served_ = false;

    // News told to the sink and placed by it; a leaf lock.
    std::mutex placeMu_;
    std::uint64_t told_ = 0;
    std::uint64_t placed_ = 0;
    // Hosts waiting for their news to be placed.
    std::size_t awaiting_ = 0;

    std::unique_ptr<Waits> waits_;
};

}  // namespace zqk
