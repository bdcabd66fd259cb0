#pragma once

// The server behind ControlHttp, for its parts: the connections and their requests, and the
// event streams.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control_http.hpp"
#include "event_loop.hpp"
#include "http_respond.hpp"
#include "refusal_notes.hpp"

namespace zqk {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using std::chrono::seconds;

struct ControlHttp::Server {
    // One client's connection.
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        // A reply is being sent: let it go out when the program stops.
        bool replying = false;
        // An event stream waiting for records.
        asio::steady_timer* waiting = nullptr;
    };
    // What watches an event stream's reader.
    struct StreamWatch;

    // A client's request may take this long to come in whole, and the next one on the same
    // connection this long to start; a reply or an event this long to be taken.
    static constexpr seconds kIdle{30};
    // Refused tokens are said at most this often.
    static constexpr seconds kRefusalsEvery{1};

    static auto Checked(beast::error_code& ec) {
        return asio::redirect_error(asio::use_awaitable, ec);
    }

    Server(const HttpAddress& address, HttpRoutes r);

    void Start(Notice n);
    // A coroutine of the server's, on its strand; Stop waits for it to end.
    void Spawn(awaitable<void> work);
    void Stop();
    void Wake(std::size_t instrument);
    awaitable<void> Accept();
    awaitable<void> TurnAway(tcp::socket socket);
    awaitable<void> Serve(tcp::socket socket);
    awaitable<void> Requests(Connection& c);
    // A request the library could not take: too large, or not HTTP.
    awaitable<void> Refuse(Connection& c, beast::error_code why);
    // Told at once, then at most once a second with the count of those since.
    void Refused(const tcp::socket& from);
    void AwaitGone(tcp::socket& socket, const std::shared_ptr<StreamWatch>& watch);
    // Server-Sent Events: each record with its number as its id, from the number asked for.
    awaitable<void> Stream(Connection& c, HttpAnswer& answer);

    HttpRoutes routes;
    // The process's event loop; everything of the server's runs on its strand.
    LoopShare loop;
    asio::any_io_executor io{loop.Strand()};
    tcp::acceptor acceptor{io};
    std::string url;
    Notice notice;
    bool stopping = false;
    asio::steady_timer acceptPause{io};
    asio::steady_timer drain{io};
    std::list<Connection*> open;
    // Clients being turned away.
    std::list<beast::tcp_stream*> turning;
    bool saidFull = false;
    bool saidAcceptFailing = false;
    // The event streams waiting for each instrument's next records.
    std::vector<std::vector<asio::steady_timer*>> waiters;
    // A wake-up is on its way to the instrument's streams.
    std::vector<std::unique_ptr<std::atomic<bool>>> pending;
    RefusalNotes refusals{loop, kRefusalsEvery, [this](const std::string& message) {
                              notice("control over HTTP at " + url + ": " + message);
                          }};
};

}  // namespace zqk
