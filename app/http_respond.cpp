#include "http_respond.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "text_forms.hpp"

namespace zqk {

namespace {

struct Target {
    std::string_view path;
    std::string_view query;
};

Target Split(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

// All of text as a whole number.
std::optional<std::uint64_t> Whole(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// The value of name in a query "a=1&b=2"; nullopt when it is not there.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) {
            return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        }
        query.remove_prefix(std::min(amp + 1, query.size()));
    }
    return std::nullopt;
}

class Answering {
  public:
    Answering(const HttpRequest& request, const HttpRoutes& routes)
        : request_(request), routes_(routes) {}

    HttpAnswer Run() {
        const auto [path, query] = Split(request_.target());
        query_ = query;
        if (IsProbe(path)) return Probe(path);
        if (routes_.token && !Authorized()) {
            HttpAnswer answer = Text(http::status::unauthorized,
                                     "a bearer token is needed: Authorization: Bearer TOKEN");
            answer.response.set(http::field::www_authenticate, "Bearer");
            answer.unauthorized = true;
            return answer;
        }
        std::string_view rest = path;
        std::size_t index = 0;
        if (routes_.numbered) {
            const auto which = Instrument(rest);
            if (!which) {
                return Text(http::status::not_found,
                            "no such instrument: ask under /i/0/ to /i/" +
                                std::to_string(routes_.instruments.size() - 1) + "/");
            }
            index = *which;
        }
        const HttpInstrument& instrument = routes_.instruments[index];
        if (rest == "/ctl") return Control(instrument);
        if (rest == "/state") {
            if (!Method(http::verb::get)) return WrongMethod("GET");
            return Json(http::status::ok, instrument.state());
        }
        if (rest == "/events") {
            if (!Method(http::verb::get)) return WrongMethod("GET");
            return Events(index, *instrument.events);
        }
        return Text(http::status::not_found, "no such path: " + EscapeText(path) + " (" + Prefix() +
                                                 "ctl, state, events, healthz, readyz)");
    }

  private:
    std::string Prefix() const { return routes_.numbered ? "/i/K/" : "/"; }

    // The instrument /i/K/ names, with the path after it left in rest.
    std::optional<std::size_t> Instrument(std::string_view& rest) const {
        if (!rest.starts_with("/i/")) return std::nullopt;
        const std::string_view after = rest.substr(3);
        const auto slash = after.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const auto n = Whole(after.substr(0, slash));
        if (!n || *n >= routes_.instruments.size()) return std::nullopt;
        rest = after.substr(slash);
        return static_cast<std::size_t>(*n);
    }

    // Kubernetes asks without a token: its probes cannot take one from a secret, and they tell
    // no more than whether the program runs and its ports are open.
    static bool IsProbe(std::string_view path) {
        return path.ends_with("/healthz") || path.ends_with("/readyz");
    }

    HttpAnswer Probe(std::string_view path) {
        const bool ready = path.ends_with("/readyz");
        const std::string_view name = ready ? "/readyz" : "/healthz";
        std::string_view rest = path;
        std::optional<std::size_t> one;
        if (routes_.numbered && rest.starts_with("/i/")) {
            one = Instrument(rest);
            if (!one) return Text(http::status::not_found, "no such instrument");
        }
        if (rest != name) return Text(http::status::not_found, "no such path");
        if (!Method(http::verb::get)) return WrongMethod("GET");
        if (!ready) return Text(http::status::ok, "ok");
        std::size_t closed = 0;
        for (std::size_t i = 0; i < routes_.instruments.size(); ++i) {
            if ((!one || *one == i) && !routes_.instruments[i].ready()) ++closed;
        }
        if (closed == 0) return Text(http::status::ok, "ready");
        return Text(http::status::service_unavailable,
                    one || !routes_.numbered
                        ? std::string("not ready: the port is not open")
                        : "not ready: " + std::to_string(closed) + " ports are not open");
    }

    bool Authorized() const {
        const auto header = request_[http::field::authorization];
        const std::string_view value(header.data(), header.size());
        // The scheme's name is case-insensitive; one space follows it.
        constexpr std::string_view scheme = "bearer";
        if (value.size() <= scheme.size() || value[scheme.size()] != ' ' ||
            !boost::beast::iequals(value.substr(0, scheme.size()), scheme)) {
            return false;
        }
        return SameToken(value.substr(scheme.size() + 1), *routes_.token);
    }

    bool Method(http::verb verb) const { return request_.method() == verb; }

    HttpAnswer WrongMethod(std::string_view allowed) {
        HttpAnswer answer =
            Text(http::status::method_not_allowed, "use " + std::string(allowed) + " here");
        answer.response.set(http::field::allow, allowed);
        return answer;
    }

    HttpAnswer Control(const HttpInstrument& instrument) {
        if (!Method(http::verb::post)) return WrongMethod("POST");
        const auto type = request_[http::field::content_type];
        const bool json =
            std::string_view(type.data(), type.size()).starts_with("application/json");
        std::string line;
        if (json) {
            const auto body = nlohmann::json::parse(request_.body(), nullptr, false);
            const auto* words =
                body.is_object() && body.contains("command") ? &body["command"] : nullptr;
            if (!words || !words->is_array() || words->empty() ||
                !std::all_of(words->begin(), words->end(),
                             [](const nlohmann::json& w) { return w.is_string(); })) {
                return Text(http::status::bad_request,
                            "the body is not {\"command\": [WORD, ...]} with the words as strings");
            }
            for (const auto& word : *words) {
                line += (line.empty() ? "" : " ") + word.get<std::string>();
            }
        } else {
            line = request_.body();
            if (line.ends_with('\n')) line.pop_back();
            if (line.ends_with('\r')) line.pop_back();
        }
        if (line.empty()) return Text(http::status::bad_request, "no command in the body");
        if (line.find_first_of("\r\n") != std::string::npos) {
            return Text(http::status::bad_request, "one command a request, on one line");
        }
        std::string reply;
        try {
            reply = instrument.control(line);
        } catch (const std::exception& e) {
            return Text(http::status::internal_server_error,
                        "the command failed: " + std::string(e.what()));
        }
        const std::string_view last = std::string_view(reply).substr(reply.rfind('\n') + 1);
        // The instrument's own refusal: the command is not one it takes, or not as given.
        const auto status =
            last.starts_with("error") ? http::status::unprocessable_entity : http::status::ok;
        if (!json) return Text(status, reply);
        nlohmann::json answer = {{"ok", status == http::status::ok}, {"reply", reply}};
        // A reply is escaped text, ASCII throughout; were a byte not, it would not stop the answer.
        return Json(status, answer.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    }

    HttpAnswer Events(std::size_t index, const EventLog& log) {
        std::uint64_t from = log.Next();
        if (auto since = QueryValue(query_, "since")) {
            const auto n = Whole(*since);
            if (!n) return Text(http::status::bad_request, "since=N takes a record number");
            from = *n;
        } else if (const auto last = request_["Last-Event-ID"]; !last.empty()) {
            // A browser's EventSource, reconnecting after the last record it had.
            const auto n = Whole(std::string_view(last.data(), last.size()));
            if (n) from = *n + 1;
        }
        HttpAnswer answer;
        answer.response.result(http::status::ok);
        answer.response.set(http::field::content_type, "text/event-stream");
        answer.response.set(http::field::cache_control, "no-store");
        answer.stream = EventStream{index, from};
        return answer;
    }

    HttpAnswer Text(http::status status, std::string text) {
        if (!text.ends_with('\n')) text += '\n';
        return Body(status, "text/plain; charset=utf-8", std::move(text));
    }
    HttpAnswer Json(http::status status, std::string json) {
        return Body(status, "application/json", std::move(json) + "\n");
    }
    HttpAnswer Body(http::status status, std::string_view type, std::string body) {
        HttpAnswer answer;
        answer.response.result(status);
        answer.response.set(http::field::content_type, type);
        answer.response.set(http::field::cache_control, "no-store");
        answer.response.body() = std::move(body);
        answer.response.prepare_payload();
        return answer;
    }

    const HttpRequest& request_;
    const HttpRoutes& routes_;
    std::string_view query_;
};

}  // namespace

HttpAnswer Respond(const HttpRequest& request, const HttpRoutes& routes) {
    HttpAnswer answer = Answering(request, routes).Run();
    answer.response.version(request.version());
    answer.response.keep_alive(request.keep_alive() && !answer.stream);
    return answer;
}

bool SameToken(std::string_view given, std::string_view expected) {
    // Every byte of expected is looked at whatever given holds, and no branch depends on them.
    unsigned diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        diff |= static_cast<unsigned char>(g ^ expected[i]);
    }
    return diff == 0;
}

std::string StateJson(Simulator& simulator) {
    const dev d = simulator.Snapshot();
    std::string json = "{";
    for (const FieldInfo& field : Fields()) {
        json += (json.size() > 1 ? ", " : "") + JsonString(field.name) + ": " +
                JsonString(field.text(d));
    }
    return json + "}";
}

}  // namespace zqk
