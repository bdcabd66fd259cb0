/*
 * Checks the event log, the HTTP responder and the token helpers in memory, with no socket and no
 * running instrument. Controlled makes batches to feed an EventLog, whose numbering, dropping and
 * waking are then read back. Fixture puts stub instruments behind HttpRoutes, and Ask hands a
 * built request straight to Respond; the tests compare the answer with what the stubs recorded in
 * ran. The stubs share the fixture's one log, so a record consumed there moves the number at which
 * a new event stream begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_log.hpp"
#include "http_respond.hpp"
#include "token_file.hpp"

namespace zqk {
namespace {

EventBatch Controlled(const std::vector<std::string>& commands) {
    EventBatch batch;
    for (const std::string& c : commands)
        batch.push_back({EventLog::Clock::now(), event::Controlled{c}});
    return batch;
}

// Record numbers keep counting when old records are dropped, which is how a reader learns of a
// gap. The second argument of Consume is the number of events lost before the batch.
TEST(EventLog, NumbersRecordsFromOneAndSaysWhatAReaderMissed) {
    // Room for about two records of this size.
    EventLog log(120);
    EXPECT_EQ(log.Next(), 1u);
    EXPECT_TRUE(log.From(1, 1000).records.empty());
    log.Consume(Controlled({"one", "two"}), 0);
    // Asking from 0, below the first number, counts nothing as missed: first is 1 and missed is 0.
    auto read = log.From(0, 1000);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ((std::pair{read.first, read.missed}),
              (std::pair{std::uint64_t{1}, std::uint64_t{0}}));
    EXPECT_NE(read.records[1].find(R"("ev": "ctl", "command": "two"})"), std::string::npos);
    EXPECT_EQ(read.records[1].back(), '}');
    log.Consume(Controlled({"three", "four"}), 0);
    // Records 3 and 4 have pushed out 1 and 2, so a reader asking from 1 gets first 3 and missed 3
    // - 1 = 2.
    read = log.From(1, 1000);
    EXPECT_EQ(read.missed, 2u) << "the first two are no longer kept";
    EXPECT_EQ(read.first, 3u);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_NE(log.MissedRecord(2).find(R"("ev": "dropped", "events": 2})"), std::string::npos);
    // A small read takes one record at least, and goes on from the next.
    read = log.From(3, 1);
    EXPECT_EQ(read.records.size(), 1u);
    // The next number is 5, so a reader that has caught up gets an empty result, not an error.
    EXPECT_EQ(log.From(5, 1000).records.size(), 0u);
    // What the hub dropped is told in its place.
    log.Consume(Controlled({"five"}), 7);
    // The loss takes a record of its own ahead of the command, so one consumed event yields two
    // records.
    read = log.From(5, 1000);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_NE(read.records[0].find(R"("events": 7)"), std::string::npos);
}

TEST(EventLog, WakesItsListenerAfterRecordsAreKept) {
    EventLog log;
    std::uint64_t seen = 0;
    // The listener calls back into the log, so Consume has to call it at a point where Next can
    // run, and after the record is counted: one record kept makes Next 2.
    log.Listen([&] { seen = log.Next(); });
    log.Consume(Controlled({"a"}), 0);
    EXPECT_EQ(seen, 2u);
    // Events the transcript does not keep are nothing to wake for.
    log.Consume({{EventLog::Clock::now(), event::Noted{"note"}}}, 0);
    // An empty function takes the listener away. Record "b" then moves Next to 3, and seen would
    // follow it if the old listener were still called.
    log.Listen({});
    log.Consume(Controlled({"b"}), 0);
    EXPECT_EQ(seen, 2u);
}

// One instrument, open; numbered, two: the first open, the second not. Each command is answered
// with its line.
struct Fixture {
    // The handlers capture this and the routes hold the log's address, so a Fixture must stay
    // where it was built: a copy's handlers would still write to the first one's ran.
    Fixture(bool numbered, std::optional<std::string> token) {
        for (int i = 0; i < (numbered ? 2 : 1); ++i) {
            routes.instruments.push_back(
                {[this, i](std::string_view line) {
                     // Recorded before the throw, so a command that fails this way still shows
                     // that it reached its instrument.
                     ran.push_back(std::to_string(i) + ":" + std::string(line));
                     if (line == "throw") throw std::runtime_error("out of memory");
                     return line.starts_with("bad") ? std::string("error no")
                                                    : "ok " + std::string(line);
                 },
                 [] { return std::string("{}"); }, [i] { return i == 0; }, &log});
        }
        routes.numbered = numbered;
        routes.token = std::move(token);
    }
    // An empty type or authorization leaves that header out altogether instead of sending it
    // blank. prepare_payload sets the length header from the body, so it must come after the body
    // is filled in.
    HttpAnswer Ask(http::verb verb, std::string target, std::string body = "",
                   std::string type = "", std::string authorization = "") {
        HttpRequest request(verb, target, 11);
        request.body() = std::move(body);
        if (!type.empty()) request.set(http::field::content_type, type);
        if (!authorization.empty()) request.set(http::field::authorization, authorization);
        request.prepare_payload();
        return Respond(request, routes);
    }
    EventLog log;
    HttpRoutes routes;
    std::vector<std::string> ran;
};

TEST(Respond, RoutesEachRequestToItsInstrumentWithTheRightStatus) {
    struct Case {
        bool numbered;
        http::verb verb;
        std::string target;
        std::string body;
        std::string type;
        unsigned status;
        std::string ran;  // the line the instrument got, if any
    };
    // A line end after the command is dropped, so "ping\r\n" runs as "ping", but a line break
    // inside one gives 400, in plain text and in JSON alike. JSON words are joined with spaces
    // into one line. With numbered routes the bare /ctl is 404, and the bare /readyz is 503
    // because the second instrument is not open.
    const Case cases[] = {
        {false, http::verb::post, "/ctl", "ping\r\n", "", 200, "0:ping"},
        {false, http::verb::post, "/ctl", "bad one", "", 422, "0:bad one"},
        {false, http::verb::post, "/ctl", "throw", "", 500, "0:throw"},
        {false, http::verb::post, "/ctl", R"({"command": ["set", "Total", "5"]})",
         "application/json; charset=utf-8", 200, "0:set Total 5"},
        {false, http::verb::post, "/ctl", R"({"command": []})", "application/json", 400, ""},
        {false, http::verb::post, "/ctl", R"({"command": ["a\nb"]})", "application/json", 400, ""},
        {false, http::verb::post, "/ctl", "{not json", "application/json", 400, ""},
        {false, http::verb::post, "/ctl", "a\nb", "", 400, ""},
        {false, http::verb::get, "/ctl", "", "", 405, ""},
        {false, http::verb::get, "/state", "", "", 200, ""},
        {false, http::verb::get, "/healthz", "", "", 200, ""},
        {false, http::verb::get, "/readyz", "", "", 200, ""},
        {false, http::verb::get, "/nothing", "", "", 404, ""},
        {false, http::verb::post, "/i/0/ctl", "ping", "", 404, ""},
        {true, http::verb::post, "/i/1/ctl", "ping", "", 200, "1:ping"},
        {true, http::verb::post, "/ctl", "ping", "", 404, ""},
        {true, http::verb::post, "/i/2/ctl", "ping", "", 404, ""},
        {true, http::verb::post, "/i/01x/ctl", "ping", "", 404, ""},
        {true, http::verb::get, "/i/0/readyz", "", "", 200, ""},
        {true, http::verb::get, "/i/1/readyz", "", "", 503, ""},
        {true, http::verb::get, "/readyz", "", "", 503, ""},
        {true, http::verb::get, "/i/9/healthz", "", "", 404, ""},
        {true, http::verb::get, "/i/1/events?since=abc", "", "", 400, ""},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case, so that ran holds this request's command alone.
        Fixture fixture(c.numbered, std::nullopt);
        const HttpAnswer answer = fixture.Ask(c.verb, c.target, c.body, c.type);
        SCOPED_TRACE(c.target + " " + c.body);
        EXPECT_EQ(answer.response.result_int(), c.status) << answer.response.body();
        // An empty c.ran demands that no instrument got anything, so a refused request must be
        // turned away before its command runs. The index in front also catches a command sent to
        // the wrong instrument.
        EXPECT_EQ(fixture.ran,
                  c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
        EXPECT_FALSE(answer.stream);
    }
}

TEST(Respond, AnswersJsonWithJsonAndStreamsEventsFromTheNumberAsked) {
    Fixture fixture(true, std::nullopt);
    HttpAnswer answer =
        fixture.Ask(http::verb::post, "/i/0/ctl", R"({"command": ["bad"]})", "application/json");
    // The stub's "error" reply becomes ok false, and the body ends with a line feed.
    EXPECT_EQ(answer.response.body(), "{\"ok\":false,\"reply\":\"error no\"}\n");
    // since is found behind another parameter, and its number is used as it stands, even though
    // the log is still empty.
    answer = fixture.Ask(http::verb::get, "/i/1/events?x=1&since=42");
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ((std::pair{answer.stream->instrument, answer.stream->from}),
              (std::pair{std::size_t{1}, std::uint64_t{42}}));
    EXPECT_FALSE(answer.response.keep_alive());
    fixture.log.Consume(Controlled({"x"}), 0);
    // With neither since nor Last-Event-ID the stream starts at the log's next number: "x" took 1,
    // so it starts at 2.
    answer = fixture.Ask(http::verb::get, "/i/0/events");
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(answer.stream->from, 2u) << "from now on";
    // Built by hand, as Ask has no argument for this header. Its value names a record already
    // received, so the stream starts one later, 7 + 1 = 8, while since names the first record
    // wanted.
    HttpRequest reconnect(http::verb::get, "/i/0/events", 11);
    reconnect.set("Last-Event-ID", "7");
    answer = Respond(reconnect, fixture.routes);
    ASSERT_TRUE(answer.stream);
    EXPECT_EQ(answer.stream->from, 8u) << "after the last one it had";
}

TEST(Respond, NeedsTheBearerTokenForAllButTheProbes) {
    const std::string token = "0123456789abcdefXYZ";
    // The scheme's name matches in any case, but exactly one space must follow it and the token
    // must match in full. The last entry gives its length, 7, so that the NUL standing where the
    // space belongs is kept.
    const std::pair<std::string, unsigned> cases[] = {
        {"", 401},
        {"Bearer", 401},
        {"Bearer ", 401},
        {"Basic " + token, 401},
        {"Bearer " + token.substr(1), 401},
        {"Bearer " + token + "0", 401},
        {"Bearer  " + token, 401},
        {"Bearer " + token, 200},
        {"bearer " + token, 200},
        {"BeArEr " + token, 200},
        {std::string("Bearer\0", 7) + token, 401},
    };
    for (const auto& [authorization, status] : cases) {
        Fixture fixture(false, token);
        const HttpAnswer answer = fixture.Ask(http::verb::post, "/ctl", "ping", "", authorization);
        EXPECT_EQ(answer.response.result_int(), status) << authorization;
        EXPECT_EQ(answer.unauthorized, status == 401);
        EXPECT_EQ(fixture.ran.size(), status == 200 ? 1u : 0u) << "refused: nothing runs";
        if (status == 401) {
            EXPECT_EQ(answer.response[http::field::www_authenticate], "Bearer");
        }
        // Asked without the header, in a fixture that has a token set: a probe is answered all the
        // same.
        EXPECT_EQ(fixture.Ask(http::verb::get, "/healthz").response.result_int(), 200u);
    }
}

TEST(SameToken, TellsEveryDifference) {
    EXPECT_TRUE(SameToken("abc", "abc"));
    // The last entry is as long as "abc" and differs only in its final NUL; the explicit length
    // keeps that byte in the view.
    const std::string_view others[] = {"", "ab", "abd", "abcd", "Abc", std::string_view("ab\0", 3)};
    for (std::string_view other : others) {
        EXPECT_FALSE(SameToken(other, "abc")) << other;
    }
}

TEST(TokenFromText, TakesTheFirstLineOfVisibleAscii) {
    // Sixteen characters are enough; the CR before the line feed is not part of the token, and
    // later lines are ignored.
    EXPECT_EQ(TokenFromText("f", "0123456789abcdef\r\nrest"), "0123456789abcdef");
    // The entry ending in \x80 has sixteen bytes, as many as the token accepted above, so it is
    // that byte and not the length that rules it out. The last one is visible ASCII throughout and
    // fails for its length.
    const std::string bads[] = {"", "short\n", "0123456789 abcdef", "0123456789abcde\x80",
                                std::string(4097, 'a')};
    for (const std::string& bad : bads) {
        EXPECT_THROW(TokenFromText("f", bad), std::runtime_error) << bad;
    }
}

}  // namespace
}  // namespace zqk
