/*
 * Writes the program's events to a file as one JSON object a line, with times in seconds since the
 * transcript's start. A batch can first be offered to ConsumeNow, which writes only if that needs
 * no wait; on false the same batch has to go to Consume, which may block. Both build their text
 * with Records. When a write fails, Consume cuts the file back and adds the events to lost_, and
 * the next write that succeeds opens with a record of that gap.
 */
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

using Clock = std::chrono::steady_clock;

std::string SecondsText(Clock::time_point at, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(at - start).count();
    // to_chars, not printf: the window sets the user's locale, and JSON wants a full stop.
    char t[32];
    auto end = std::to_chars(t, t + sizeof t, seconds, std::chars_format::fixed, 3).ptr;
    return std::string(t, end);
}

// members comes ready-made, without braces or a leading comma: an empty one, as for close, leaves
// just t and ev.
std::string Record(Clock::time_point at, Clock::time_point start, std::string_view event,
                   std::string_view members) {
    std::string line =
        "{\"t\": " + SecondsText(at, start) + ", \"ev\": \"" + std::string(event) + "\"";
    if (!members.empty()) line += ", " + std::string(members);
    return line + "}\n";
}

}  // namespace

std::string TranscriptRecord(const Event& e, Clock::time_point start) {
    auto Object = [&](Clock::time_point at, std::string_view event, std::string_view members) {
        return Record(at, start, event, members);
    };
    // An empty string means the event leaves no record; Records skips it and does not count it.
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
                return Object(e.at, c.scenario ? "scenario" : "ctl", Member("command", c.command));
            },
            [&](const event::Powered& p) {
                return Object(e.at, "power", std::string("\"on\": ") + (p.on ? "true" : "false"));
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

std::string DroppedRecord(Clock::time_point at, Clock::time_point start, std::size_t count) {
    return Record(at, start, "dropped", "\"events\": " + std::to_string(count));
}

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

std::string Transcript::Records(std::span<const Event> batch, std::size_t dropped,
                                std::size_t& events, Clock::time_point first) const {
    std::string lines;
    // The gap is told ahead of the new records but is not part of events: a batch of ticks alone
    // stays unwritten even while a loss is waiting to be told.
    if (lost_ > 0) {
        lines = Record(first, start_, "lost",
                       "\"events\": " + std::to_string(lost_) +
                           ", \"from\": " + SecondsText(lostFrom_, start_));
    }
    if (dropped > 0) lines += DroppedRecord(first, start_, dropped);
    // Events dropped before they got here count as well, so that a failed write adds them to the
    // loss.
    events = dropped;
    for (const Event& event : batch) {
        const std::string line = TranscriptRecord(event, start_);
        if (line.empty()) continue;
        lines += line;
        ++events;
    }
    return events == 0 ? std::string() : lines;
}

bool Transcript::ConsumeNow(std::span<const Event> batch) {
    // False hands the batch to Consume, which also deals with an empty one, where front would have
    // nothing to return.
    if (!writer_.MayBlock() || batch.empty()) return false;
    std::size_t events = 0;
    const std::string lines = Records(batch, 0, events, batch.front().at);
    if (events == 0) return true;
    // Refused, or failed: Consume writes it, waiting or telling why.
    if (!writer_.WriteAtOnce(lines)) return false;
    // The record of the gap, if there was one, went out with these lines.
    lost_ = 0;
    return true;
}

void Transcript::Consume(const EventBatch& batch, std::size_t dropped) {
    const Clock::time_point first = batch.empty() ? Clock::now() : batch.front().at;
    std::size_t events = 0;
    const std::string lines = Records(batch, dropped, events, first);
    if (events == 0) return;
    // Taken before the write, as the point to cut back to if only part of the lines gets in; a
    // negative end means no cut is made.
    const long long end = TranscriptFileEnd(fd_);
    const int err = writer_.Write(lines);
    // A cancelled write is neither a success nor a loss: lost_ stays as it is and failed_ is not
    // called.
    if (err == ECANCELED) return;
    if (err == 0) {
        lost_ = 0;
        return;
    }
    if (end >= 0) TrimTranscriptFile(fd_, end);
    if (lost_ == 0) lostFrom_ = first;
    lost_ += events;
    // True only for the first failure in a row, since events is above zero here: 3 lost events
    // give 3 == 3 and a message, 2 more give 5 against 2 and none.
    if (lost_ == events && failed_) {
        failed_("cannot write the transcript " + path_ + ": " + std::strerror(err) +
                "; its events are lost until it can be written again");
    }
}

}  // namespace zqk
