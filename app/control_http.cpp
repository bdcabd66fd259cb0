/*
 * Runs the HTTP endpoint as coroutines on one loop. Constructing the server resolves and binds the
 * address, so a failure there throws before a client is taken; Start hooks up the event logs and
 * spawns Accept. Accept gives a client its own Serve coroutine, or TurnAway once the limit is
 * reached, and Requests then reads and answers until the connection ends or becomes a stream. Stop
 * works with them through the stopping flag, the connection lists and the drain timer, so that
 * replies under way can still go out.
 */
#include "control_http.hpp"

#include <future>
#include <stdexcept>

#include "control_http_server.hpp"
#include "http_listen.hpp"

namespace zqk {

namespace {

// Replies being sent when the program stops get this long to go out.
constexpr std::chrono::milliseconds kDrain{1000};

std::string Endpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// waiters is sized from routes, not from the moved-from r, so routes must be declared ahead of it
// in the class.
ControlHttp::Server::Server(const HttpAddress& address, HttpRoutes r)
    : routes(std::move(r)), waiters(routes.instruments.size()) {
    const std::string subject =
        "control over HTTP on " + address.host + ":" + std::to_string(address.port) + ": ";
    beast::error_code ec;
    tcp::resolver resolver(io);
    const auto found =
        resolver.resolve(address.host, std::to_string(address.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) throw std::runtime_error(subject + "no such address: " + ec.message());
    // The first address found is taken, and the loopback rule is applied to that address, not to
    // the host name as given.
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
    // Asked of the socket, because port 0 lets the system choose one and the URL must show the
    // real number.
    url = "http://" + Endpoint(acceptor.local_endpoint()) + "/";
    for (std::size_t i = 0; i < routes.instruments.size(); ++i) {
        pending.push_back(std::make_unique<std::atomic<bool>>(false));
    }
}

void ControlHttp::Server::Start(Notice n) {
    notice = std::move(n);
    notice("control over HTTP at " + url + (routes.token ? " (bearer token needed)" : ""));
    for (std::size_t i = 0; i < routes.instruments.size(); ++i) {
        routes.instruments[i].events->Listen([this, i] {
            // The flag folds a burst into one wake-up: while pending[i] is still set, further
            // events post nothing to the loop.
            if (!pending[i]->exchange(true)) loop.Post([this, i] { Wake(i); });
        });
    }
    Spawn(Accept());
}

void ControlHttp::Server::Spawn(awaitable<void> work) {
    // An exception that leaves a coroutine arrives in this handler and is dropped, so it ends that
    // coroutine and not the loop.
    asio::co_spawn(io, std::move(work), loop.Bind([](const std::exception_ptr&) {}));
}

void ControlHttp::Server::Stop() {
    // Unhooked first, so that new events post no more wake-ups while the server winds down.
    for (HttpInstrument& instrument : routes.instruments) instrument.events->Listen({});
    std::promise<void> drained;
    // Runs on the loop, where the coroutines use the connection lists. drained can be a local
    // because the wait below lasts until the handler has set it.
    loop.Post([this, &drained] {
        stopping = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        acceptPause.cancel();
        refusals.Cancel();
        // Waiting streams are woken and pending reads cancelled, while a connection in the middle
        // of a reply is left to finish it.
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
        // Must follow async_wait, since a cancel reaches only waits already started. With
        // connections still open, the last Serve to end cancels the timer instead, or it runs out
        // after 1000 ms.
        if (open.empty()) drain.cancel();
    });
    drained.get_future().wait();
    // Every coroutine ends now that its connection has.
    loop.Finish([] {});
}

awaitable<void> ControlHttp::Server::Accept() {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(Checked(ec));
        // Tested after the wait because Stop closes the acceptor and cancels the pause below, both
        // of which bring the loop back here.
        if (stopping || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors, most likely: the listener stays ready, so wait a moment.
            if (!std::exchange(saidAcceptFailing, true)) {
                notice("control over HTTP at " + url + ": cannot take a client: " + ec.message() +
                       "; trying again every second");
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

awaitable<void> ControlHttp::Server::TurnAway(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Registered so that Stop can close it. The iterator is kept across a co_await, so the
    // container must keep it valid while other clients come and go.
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

awaitable<void> ControlHttp::Server::Serve(tcp::socket socket) {
    Connection c(std::move(socket));
    const auto at = open.insert(open.end(), &c);
    co_await Requests(c);
    // c lives in this coroutine's frame, so its pointer must leave the list before the frame ends.
    open.erase(at);
    saidFull = false;
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.close();
    if (stopping && open.empty()) drain.cancel();
}

awaitable<void> ControlHttp::Server::Requests(Connection& c) {
    // Kept across requests: bytes read past the end of one belong to the next.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes a single message, so each round needs a new one with its limits set
        // again.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxHeader);
        parser.body_limit(kMaxBody);
        beast::error_code ec;
        // One deadline covers the header, the go-ahead and the body together; the reply gets a
        // fresh one.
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
            // A client that left between requests, ran out of time or was cancelled by Stop gets
            // no answer; other errors go to Refuse.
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
        // Tells Stop to leave this write alone until it is done or the drain time is over.
        c.replying = true;
        c.stream.expires_after(kIdle);
        co_await http::async_write(c.stream, answer.response, Checked(ec));
        c.replying = false;
        if (ec || !answer.response.keep_alive() || stopping) co_return;
    }
}

awaitable<void> ControlHttp::Server::Refuse(Connection& c, beast::error_code why) {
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
    // Part of the refused request may still be unread, so the connection cannot carry another one.
    response.keep_alive(false);
    response.prepare_payload();
    beast::error_code ec;
    c.stream.expires_after(kIdle);
    co_await http::async_write(c.stream, response, Checked(ec));
}

void ControlHttp::Server::Refused(const tcp::socket& from) {
    beast::error_code ec;
    const auto peer = from.remote_endpoint(ec);
    refusals.Refused(ec ? std::string("a client") : Endpoint(peer));
}

ControlHttp::ControlHttp(const HttpAddress& address, HttpRoutes routes)
    : server_(std::make_unique<Server>(address, std::move(routes))) {}

ControlHttp::~ControlHttp() {
    // The coroutines use the server's members, so they must have ended before server_ is
    // destroyed.
    server_->Stop();
}

void ControlHttp::Start(Notice notice) {
    server_->Start(std::move(notice));
}

std::string ControlHttp::Url() const {
    return server_->url;
}

}  // namespace zqk
