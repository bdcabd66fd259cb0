#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.hpp"
#include "options.hpp"
#include "simulator.hpp"

namespace zqk {

// What HTTP control serves of one instrument.
struct HttpInstrument {
    // A control line in, its reply out, run as the control socket runs it.
    std::function<std::string(std::string_view line)> control;
    // Its fields, as a JSON object.
    std::function<std::string()> state;
    // Its port is open.
    std::function<bool()> ready;
    EventLog* events = nullptr;
};

// What every request is answered from.
struct HttpRoutes {
    std::vector<HttpInstrument> instruments;
    // Several instruments, each under /i/K/; otherwise the one at /.
    bool numbered = false;
    // The bearer token every request but the probes' must carry; none on loopback alone.
    std::optional<std::string> token;
};

// The control commands, the state and the event stream over HTTP/1.1, on the process's event loop;
// see docs/control-http.md for the routes. Requests, connections and idle time are bounded, so a
// client can hold up neither the instruments nor the other clients.
class ControlHttp {
  public:
    using Notice = std::function<void(const std::string& message)>;

    // Listens on address; clients wait until Start. Refuses (std::runtime_error naming the
    // address and the reason) an address other hosts can reach when there is no token, and an
    // address it cannot have.
    ControlHttp(const HttpAddress& address, HttpRoutes routes);
    // Lets replies being sent go out (a second at most), then closes every connection.
    ~ControlHttp();
    ControlHttp(const ControlHttp&) = delete;
    ControlHttp& operator=(const ControlHttp&) = delete;

    // Serves from now on; notice hears what the user should: where it listens, refused tokens,
    // connections turned away.
    void Start(Notice notice);
    // "http://HOST:PORT/", with the port it got.
    std::string Url() const;

    // A request's header and body.
    static constexpr std::size_t kMaxHeader = 8 * 1024;
    static constexpr std::size_t kMaxBody = 64 * 1024;
    // Connections served at once; the next one gets 503 and is closed.
    static constexpr std::size_t kMaxConnections = 64;

  private:
    struct Server;
    std::unique_ptr<Server> server_;
};

// The instrument's fields as `get` shows them, as a JSON object of strings.
std::string StateJson(Simulator& simulator);

}  // namespace zqk
