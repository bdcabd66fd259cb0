#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "boost_http.hpp"
#include "control_http.hpp"

namespace zqk {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// The events of one instrument, from record number `from` on.
struct EventStream {
    std::size_t instrument = 0;
    std::uint64_t from = 0;
};

// The answer to one request, or the event stream it asks for.
struct HttpAnswer {
    HttpResponse response;
    std::optional<EventStream> stream;
    // 401: the token was missing or wrong.
    bool unauthorized = false;
};

// Answers a request as the library parsed it; runs a control command when one is asked for.
HttpAnswer Respond(const HttpRequest& request, const HttpRoutes& routes);

// Whether given is expected, in a time that tells nothing of where they differ.
bool SameToken(std::string_view given, std::string_view expected);

}  // namespace zqk
