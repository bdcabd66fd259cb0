// Arbitrary bytes as a client's requests, parsed by the library with the server's limits and
// answered as the server answers them, one after another on a connection. Every answer is a
// status the routes give with a body that says why, a token that is not the very one refuses
// with 401 and runs nothing, a command runs only for POST .../ctl with the right token, at most
// one line of it, an event stream comes only for GET .../events, and each answer serializes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.hpp"
#include "fuzz_support.hpp"
#include "http_respond.hpp"

namespace zqk {
namespace {

using fuzz::Require;

constexpr std::string_view kToken = "0123456789abcdef";

struct Served {
    Served() {
        for (int i = 0; i < 2; ++i) {
            routes.instruments.push_back(
                {[this](std::string_view line) {
                     lines.emplace_back(line);
                     return line == "ok" ? std::string("ok") : std::string("error no");
                 },
                 [] { return std::string("{}"); }, [i] { return i == 0; }, &log});
        }
        routes.numbered = true;
        routes.token = std::string(kToken);
    }
    EventLog log;
    HttpRoutes routes;
    std::vector<std::string> lines;
};

void Check(const HttpRequest& request, Served& served) {
    served.lines.clear();
    const HttpAnswer answer = Respond(request, served.routes);
    const unsigned status = answer.response.result_int();
    static constexpr unsigned kStatuses[] = {200, 400, 401, 404, 405, 422, 503};
    Require(std::find(std::begin(kStatuses), std::end(kStatuses), status) != std::end(kStatuses),
            "a status the routes give");
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool probe = path.ends_with("/healthz") || path.ends_with("/readyz");
    const auto authorization = request[http::field::authorization];
    // "Bearer" in any case, one space, the token.
    std::string scheme(authorization.substr(0, 7));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const bool right = authorization.size() == 7 + kToken.size() && scheme == "bearer " &&
                       authorization.substr(7) == kToken;
    Require(answer.unauthorized == (status == 401), "401 and only 401 is a refused token");
    if (!probe) Require(answer.unauthorized == !right, "every request but a probe needs the token");
    Require(served.lines.size() <= 1, "one command a request at most");
    if (!served.lines.empty()) {
        Require(right && request.method() == http::verb::post && path.ends_with("/ctl"),
                "a command runs only for POST .../ctl with the token");
        Require(
            served.lines[0].find_first_of("\r\n") == std::string::npos && !served.lines[0].empty(),
            "a command is one line, not empty");
        Require(status == (served.lines[0] == "ok" ? 200u : 422u),
                "the reply's word is the status");
    }
    if (answer.stream) {
        Require(status == 200 && request.method() == http::verb::get && path.ends_with("/events"),
                "a stream for GET .../events alone");
        Require(answer.stream->instrument < served.routes.instruments.size(),
                "the stream is of an instrument that is there");
        return;
    }
    Require(!answer.response.body().empty() && answer.response.body().back() == '\n',
            "every answer says something, a line at least");
    // As the server writes it.
    http::response_serializer<http::string_body> serializer(
        const_cast<HttpResponse&>(answer.response));
    boost::beast::error_code ec;
    std::size_t bytes = 0;
    do {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            const std::size_t n = boost::asio::buffer_size(buffers);
            bytes += n;
            serializer.consume(n);
        });
    } while (!ec && !serializer.is_done());
    Require(!ec && bytes > answer.response.body().size(), "the answer serializes whole");
}

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    static Served served;
    boost::asio::const_buffer input(data, size);
    // Requests one after another, as on a kept-alive connection.
    for (int requests = 0; input.size() > 0 && requests < 16; ++requests) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(ControlHttp::kMaxHeader);
        parser.body_limit(ControlHttp::kMaxBody);
        parser.eager(true);
        boost::beast::error_code ec;
        const std::size_t used = parser.put(input, ec);
        input += used;
        if (ec == http::error::need_more) {
            // The end of the input is the end of the connection.
            parser.put_eof(ec);
        }
        if (ec || !parser.is_done()) return 0;
        Check(parser.get(), served);
        if (used == 0) return 0;
    }
    return 0;
}
