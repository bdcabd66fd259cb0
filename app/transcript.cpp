#include "transcript.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "text_forms.hpp"
#include "transcript_file.hpp"

namespace zqk {

namespace {

std::string Member(std::string_view name, std::string_view bytes) {
    return "\"" + std::string(name) + "\": " + JsonString(bytes);
}

}  // namespace

Transcript::Transcript(const std::string& path, Failed failed,
                       std::function<Clock::time_point()> now)
    : path_(path),
      failed_(std::move(failed)),
      fd_(OpenTranscriptFile(path)),
      start_(now()),
      writer_(fd_) {}

Transcript::~Transcript() {
    CloseTranscriptFile(fd_);
}

std::string Transcript::Seconds(Clock::time_point at) const {
    const double seconds = std::chrono::duration<double>(at - start_).count();
    // to_chars, not printf: the window sets the user's locale, and JSON wants a full stop.
    char t[32];
    auto end = std::to_chars(t, t + sizeof t, seconds, std::chars_format::fixed, 3).ptr;
    return std::string(t, end);
}

std::string Transcript::Object(Clock::time_point at, std::string_view event,
                               std::string_view members) const {
    std::string line = "{\"t\": " + Seconds(at) + ", \"ev\": \"" + std::string(event) + "\"";
    if (!members.empty()) line += ", " + std::string(members);
    return line + "}\n";
}

std::string Transcript::Line(const Event& e) const {
    return std::visit(
        Overloaded{
            // The debug-mode access word too: the record is the line's.
            [&](const event::Received& r) { return Object(e.at, "rx", Member("line", r.line)); },
            [&](const event::Sent& s) { return Object(e.at, "tx", Member("line", s.line)); },
            [&](const event::Failed& f) {
                return Object(e.at, "error", Member("message", f.message));
            },
            [&](const event::LineLost& l) {
                return Object(e.at, "error", Member("message", l.message));
            },
            [&](const event::LineDropped& d) {
                return Object(e.at, "error", Member("message", d.message));
            },
            [&](const event::Controlled& c) {
                return Object(e.at, "ctl", Member("command", c.command));
            },
            [&](const event::Changed& c) {
                return Object(e.at, "state",
                              Member("field", c.field) + ", " + Member("value", c.value));
            },
            [&](const event::Opened& o) { return Object(e.at, "open", Member("port", o.port)); },
            [&](const event::Closed&) { return Object(e.at, "close", ""); },
            [&](const event::Host& h) {
                if (IsTrouble(h.news)) {
                    return Object(e.at, "error", Member("message", HostText(h.news)));
                }
                return Object(e.at, "host",
                              h.news.kind == HostNews::Kind::LineSet
                                  ? Member("line", HostText(h.news))
                                  : Member("news", HostText(h.news)));
            },
            // The state as a whole: the changes are recorded one by one.
            [](const event::Refreshed&) { return std::string(); },
            [](const event::Ticked&) { return std::string(); },
            // The user's, on standard error or in the window; not the line's record.
            [](const event::Noted&) { return std::string(); },
            [](const event::WriteFailed&) { return std::string(); },
        },
        e.body);
}

void Transcript::Consume(const EventBatch& batch, std::size_t dropped) {
    const Clock::time_point first = batch.empty() ? Clock::now() : batch.front().at;
    std::string lines;
    if (lost_ > 0) {
        lines =
            Object(first, "lost",
                   "\"events\": " + std::to_string(lost_) + ", \"from\": " + Seconds(lostFrom_));
    }
    if (dropped > 0) lines += Object(first, "dropped", "\"events\": " + std::to_string(dropped));
    std::size_t events = dropped;
    for (const Event& event : batch) {
        const std::string line = Line(event);
        if (line.empty()) continue;
        lines += line;
        ++events;
    }
    if (events == 0) return;
    const long long end = TranscriptFileEnd(fd_);
    const int err = writer_.Write(lines);
    if (err == ECANCELED) return;
    if (err == 0) {
        lost_ = 0;
        return;
    }
    if (end >= 0) TrimTranscriptFile(fd_, end);
    if (lost_ == 0) lostFrom_ = first;
    lost_ += events;
    if (lost_ == events && failed_) {
        failed_("cannot write the transcript " + path_ + ": " + std::strerror(err) +
                "; its events are lost until it can be written again");
    }
}

}  // namespace zqk
