#include "control_http.hpp"

#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>

#include "event_loop.hpp"
#include "http_listen.hpp"
#include "http_respond.hpp"
#include "refusal_notes.hpp"

namespace zqk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using std::chrono::seconds;

// A client's request may take this long to come in whole, and the next one on the same
// connection this long to start; a reply or an event this long to be taken.
constexpr seconds kIdle{30};
// An event stream with nothing to say says so this often, so that proxies keep it.
constexpr seconds kHeartbeat{15};
// Replies being sent when the program stops get this long to go out.
constexpr std::chrono::milliseconds kDrain{1000};
// Refused tokens are said at most this often.
constexpr seconds kRefusalsEvery{1};
// An event stream sends about this much at a time.
constexpr std::size_t kStreamChunk = 64 * 1024;

auto Checked(beast::error_code& ec) {
    return asio::redirect_error(asio::use_awaitable, ec);
}

std::string Endpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

// Whether the reader of a socket has neither sent bytes nor closed it.
bool Quiet(tcp::socket& socket) {
    beast::error_code ec;
    char byte;
    socket.non_blocking(true, ec);
    if (!ec) socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    return ec == asio::error::would_block;
}

}  // namespace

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

    Server(const HttpAddress& address, HttpRoutes r)
        : routes(std::move(r)), waiters(routes.instruments.size()) {
        const std::string subject =
            "control over HTTP on " + address.host + ":" + std::to_string(address.port) + ": ";
        beast::error_code ec;
        tcp::resolver resolver(io);
        const auto found =
            resolver.resolve(address.host, std::to_string(address.port),
                             tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec || found.empty())
            throw std::runtime_error(subject + "no such address: " + ec.message());
        const tcp::endpoint endpoint = *found.begin();
        if (!routes.token && !endpoint.address().is_loopback()) {
            throw std::runtime_error(subject +
                                     "other machines could reach it: give --control-token-file");
        }
        auto fail = [&](const char* step) {
            throw std::runtime_error(subject + "cannot " + step + ": " + ec.message());
        };
        if (acceptor.open(endpoint.protocol(), ec)) fail("open a socket");
        if (ClaimAddress(acceptor, ec); ec) fail("claim the address");
        if (acceptor.bind(endpoint, ec)) fail("listen there");
        if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) fail("listen there");
        url = "http://" + Endpoint(acceptor.local_endpoint()) + "/";
        for (std::size_t i = 0; i < routes.instruments.size(); ++i) {
            pending.push_back(std::make_unique<std::atomic<bool>>(false));
        }
    }

    void Start(Notice n) {
        notice = std::move(n);
        notice("control over HTTP at " + url + (routes.token ? " (bearer token needed)" : ""));
        for (std::size_t i = 0; i < routes.instruments.size(); ++i) {
            routes.instruments[i].events->Listen([this, i] {
                if (!pending[i]->exchange(true)) loop.Post([this, i] { Wake(i); });
            });
        }
        Spawn(Accept());
    }

    // A coroutine of the server's, on its strand; Stop waits for it to end.
    void Spawn(awaitable<void> work) {
        asio::co_spawn(io, std::move(work), loop.Bind([](const std::exception_ptr&) {}));
    }

    void Stop() {
        for (HttpInstrument& instrument : routes.instruments) instrument.events->Listen({});
        std::promise<void> drained;
        loop.Post([this, &drained] {
            stopping = true;
            beast::error_code ignored;
            acceptor.close(ignored);
            acceptPause.cancel();
            refusals.Cancel();
            for (Connection* c : open) {
                if (c->waiting) c->waiting->cancel();
                if (!c->replying) c->stream.cancel();
            }
            drain.expires_after(kDrain);
            drain.async_wait(loop.Bind([this, &drained](beast::error_code) {
                // What is still being sent goes no further.
                for (Connection* c : open) c->stream.close();
                for (beast::tcp_stream* s : turning) s->close();
                drained.set_value();
            }));
            if (open.empty()) drain.cancel();
        });
        drained.get_future().wait();
        // Every coroutine ends now that its connection has.
        loop.Finish([] {});
    }

    void Wake(std::size_t instrument) {
        pending[instrument]->store(false);
        for (asio::steady_timer* timer : waiters[instrument]) timer->cancel();
    }

    awaitable<void> Accept() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(Checked(ec));
            if (stopping || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors, most likely: the listener stays ready, so wait a moment.
                if (!std::exchange(saidAcceptFailing, true)) {
                    notice("control over HTTP at " + url + ": cannot take a client: " +
                           ec.message() + "; trying again every second");
                }
                acceptPause.expires_after(seconds(1));
                co_await acceptPause.async_wait(Checked(ec));
                continue;
            }
            saidAcceptFailing = false;
            if (open.size() >= kMaxConnections) {
                if (!std::exchange(saidFull, true)) {
                    notice("control over HTTP at " + url + ": " + std::to_string(kMaxConnections) +
                           " clients at once; turning more away until one leaves");
                }
                Spawn(TurnAway(std::move(socket)));
                continue;
            }
            Spawn(Serve(std::move(socket)));
        }
    }

    awaitable<void> TurnAway(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        const auto at = turning.insert(turning.end(), &stream);
        HttpResponse response(http::status::service_unavailable, 11);
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::retry_after, "1");
        response.body() =
            "too many clients at once (" + std::to_string(kMaxConnections) + "); try again later\n";
        response.keep_alive(false);
        response.prepare_payload();
        stream.expires_after(seconds(2));
        beast::error_code ec;
        co_await http::async_write(stream, response, Checked(ec));
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        turning.erase(at);
    }

    awaitable<void> Serve(tcp::socket socket) {
        Connection c(std::move(socket));
        const auto at = open.insert(open.end(), &c);
        co_await Requests(c);
        open.erase(at);
        saidFull = false;
        beast::error_code ec;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        c.stream.close();
        if (stopping && open.empty()) drain.cancel();
    }

    awaitable<void> Requests(Connection& c) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kMaxHeader);
            parser.body_limit(kMaxBody);
            beast::error_code ec;
            c.stream.expires_after(kIdle);
            co_await http::async_read_header(c.stream, buffer, parser, Checked(ec));
            if (!ec && parser.get()[http::field::expect] == "100-continue") {
                // curl asks before it sends a body of more than a KiB.
                http::response<http::empty_body> go(http::status::continue_, 11);
                co_await http::async_write(c.stream, go, Checked(ec));
            }
            if (!ec) co_await http::async_read(c.stream, buffer, parser, Checked(ec));
            if (stopping) co_return;
            if (ec) {
                if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                    ec == asio::error::operation_aborted) {
                    co_return;
                }
                co_await Refuse(c, ec);
                co_return;
            }
            HttpAnswer answer = Respond(parser.get(), routes);
            if (answer.unauthorized) Refused(c.stream.socket());
            if (answer.stream) {
                co_await Stream(c, answer);
                co_return;
            }
            c.replying = true;
            c.stream.expires_after(kIdle);
            co_await http::async_write(c.stream, answer.response, Checked(ec));
            c.replying = false;
            if (ec || !answer.response.keep_alive() || stopping) co_return;
        }
    }

    // A request the library could not take: too large, or not HTTP.
    awaitable<void> Refuse(Connection& c, beast::error_code why) {
        HttpResponse response(http::status::bad_request, 11);
        std::string reason = "not an HTTP/1.1 request: " + why.message();
        if (why == http::error::body_limit) {
            response.result(http::status::payload_too_large);
            reason = "the body is larger than " + std::to_string(kMaxBody) + " bytes";
        } else if (why == http::error::header_limit) {
            response.result(http::status::request_header_fields_too_large);
            reason = "the header is larger than " + std::to_string(kMaxHeader) + " bytes";
        }
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = reason + "\n";
        response.keep_alive(false);
        response.prepare_payload();
        beast::error_code ec;
        c.stream.expires_after(kIdle);
        co_await http::async_write(c.stream, response, Checked(ec));
    }

    // Told at once, then at most once a second with the count of those since.
    void Refused(const tcp::socket& from) {
        beast::error_code ec;
        const auto peer = from.remote_endpoint(ec);
        refusals.Refused(ec ? std::string("a client") : Endpoint(peer));
    }

    // A reader sends nothing more: the stream readable means it has gone, and its place is free
    // at once rather than at the next write that fails. Shared, as the wait may end after the
    // stream has.
    struct StreamWatch {
        bool gone = false;
        // The stream has ended: its socket may be gone.
        bool over = false;
        asio::steady_timer* timer = nullptr;
    };

    void AwaitGone(tcp::socket& socket, const std::shared_ptr<StreamWatch>& watch) {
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

    // Server-Sent Events: each record with its number as its id, from the number asked for.
    awaitable<void> Stream(Connection& c, HttpAnswer& answer) {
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
            notice("control over HTTP at " + url +
                   ": dropped an event stream that took nothing for " +
                   std::to_string(kIdle.count()) + " s, " +
                   std::to_string(log.Next() - std::min(next, log.Next())) + " events behind");
        }
    }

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

ControlHttp::ControlHttp(const HttpAddress& address, HttpRoutes routes)
    : server_(std::make_unique<Server>(address, std::move(routes))) {}

ControlHttp::~ControlHttp() {
    server_->Stop();
}

void ControlHttp::Start(Notice notice) {
    server_->Start(std::move(notice));
}

std::string ControlHttp::Url() const {
    return server_->url;
}

}  // namespace zqk
