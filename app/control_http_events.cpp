// The event stream: each instrument's records as Server-Sent Events, its streams woken when
// records come, and a reader that has gone seen at once.
#include <algorithm>
#include <memory>

#include "control_http_server.hpp"

namespace zqk {

namespace {

// An event stream with nothing to say says so this often, so that proxies keep it.
constexpr seconds kHeartbeat{15};
// An event stream sends about this much at a time.
constexpr std::size_t kStreamChunk = 64 * 1024;

// Whether the reader of a socket has neither sent bytes nor closed it.
bool Quiet(tcp::socket& socket) {
    beast::error_code ec;
    char byte;
    socket.non_blocking(true, ec);
    if (!ec) socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

}  // namespace

void ControlHttp::Server::Wake(std::size_t instrument) {
    pending[instrument]->store(false);
    for (asio::steady_timer* timer : waiters[instrument]) timer->cancel();
}

// A reader sends nothing more: the stream readable means it has gone, and its place is free
// at once rather than at the next write that fails. Shared, as the wait may end after the
// stream has.
struct ControlHttp::Server::StreamWatch {
    bool gone = false;
    // The stream has ended: its socket may be gone.
    bool over = false;
    asio::steady_timer* timer = nullptr;
};

void ControlHttp::Server::AwaitGone(tcp::socket& socket,
                                    const std::shared_ptr<StreamWatch>& watch) {
    socket.async_wait(tcp::socket::wait_read,
                      loop.Bind([this, &socket, watch](beast::error_code e) {
                          if (e == asio::error::operation_aborted || watch->over) return;
                          // The loop may say a socket is readable when it is not, as the
                          // system's waits may.
                          if (!e && Quiet(socket)) {
                              AwaitGone(socket, watch);
                              return;
                          }
                          watch->gone = true;
                          if (watch->timer) watch->timer->cancel();
                      }));
}

awaitable<void> ControlHttp::Server::Stream(Connection& c, HttpAnswer& answer) {
    const std::size_t index = answer.stream->instrument;
    const EventLog& log = *routes.instruments[index].events;
    std::uint64_t next = answer.stream->from;
    beast::error_code ec;
    http::response_serializer<http::string_body> head(answer.response);
    c.stream.expires_after(kIdle);
    co_await http::async_write_header(c.stream, head, Checked(ec));
    asio::steady_timer timer(io);
    const auto watch = std::make_shared<StreamWatch>();
    AwaitGone(c.stream.socket(), watch);
    std::string out;
    while (!ec && !stopping && !watch->gone) {
        EventLog::Read read = log.From(next, kStreamChunk);
        out.clear();
        if (read.missed > 0) out += "data: " + log.MissedRecord(read.missed) + "\n\n";
        for (const std::string& record : read.records) {
            out += "id: " + std::to_string(read.first++) + "\ndata: " + record + "\n\n";
        }
        next = read.first;
        if (out.empty()) {
            timer.expires_after(kHeartbeat);
            auto& waiting = waiters[index];
            waiting.push_back(&timer);
            c.waiting = watch->timer = &timer;
            co_await timer.async_wait(Checked(ec));
            c.waiting = watch->timer = nullptr;
            std::erase(waiting, &timer);
            if (ec == asio::error::operation_aborted) {
                ec = {};
                continue;
            }
            out = ": nothing new\n\n";
        }
        c.stream.expires_after(kIdle);
        co_await asio::async_write(c.stream, asio::buffer(out), Checked(ec));
    }
    watch->over = true;
    if (ec == beast::error::timeout) {
        notice("control over HTTP at " + url + ": dropped an event stream that took nothing for " +
               std::to_string(kIdle.count()) + " s, " +
               std::to_string(log.Next() - std::min(next, log.Next())) + " events behind");
    }
}

}  // namespace zqk
