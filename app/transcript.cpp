#include "transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "text_forms.hpp"

namespace zqk {

namespace {

int OpenForAppending(const std::string& path) {
    const std::string subject = "cannot write the transcript " + path + ": ";
    int fd = -1;
    do {
        // Not following a link: one planted at path could point at any file the user may write.
        // Not waiting: a FIFO that nobody reads would hold the open for ever.
        fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw std::runtime_error(subject + "it is a symbolic link; name the file itself");
        }
        if (err == ENXIO) {
            throw std::runtime_error(subject + "a FIFO with no reader; start its reader first");
        }
        throw std::runtime_error(subject + std::strerror(err));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        ::close(fd);
        throw std::runtime_error(subject + "not a regular file or a FIFO");
    }
    return fd;
}

std::string Member(std::string_view name, std::string_view bytes) {
    return "\"" + std::string(name) + "\": " + JsonString(bytes);
}

}  // namespace

Transcript::Transcript(const std::string& path, Failed failed,
                       std::function<Clock::time_point()> now)
    : path_(path),
      failed_(std::move(failed)),
      fd_(OpenForAppending(path)),
      start_(now()),
      writer_(fd_) {}

Transcript::~Transcript() {
    ::close(fd_);
}

std::string Transcript::Object(Clock::time_point at, std::string_view event,
                               std::string_view members) const {
    const double seconds = std::chrono::duration<double>(at - start_).count();
    // to_chars, not printf: the window sets the user's locale, and JSON wants a full stop.
    char t[32];
    auto end = std::to_chars(t, t + sizeof t, seconds, std::chars_format::fixed, 3).ptr;
    std::string line =
        "{\"t\": " + std::string(t, end) + ", \"ev\": \"" + std::string(event) + "\"";
    if (!members.empty()) line += ", " + std::string(members);
    return line + "}\n";
}

std::string Transcript::Line(const Event& e) const {
    return std::visit(
        Overloaded{
            [&](const event::LineRead& r) { return Object(e.at, "rx", Member("line", r.line)); },
            [&](const event::Sent& s) { return Object(e.at, "tx", Member("line", s.line)); },
            [&](const event::Failed& f) {
                return Object(e.at, "error", Member("message", f.message));
            },
            [&](const event::LineLost& l) {
                return Object(e.at, "error", Member("message", l.message));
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
                if (h.news.kind == HostNews::Kind::Mismatch) {
                    return Object(e.at, "error", Member("message", HostText(h.news)));
                }
                return Object(e.at, "host",
                              h.news.kind == HostNews::Kind::LineSet
                                  ? Member("line", HostText(h.news))
                                  : Member("news", HostText(h.news)));
            },
            [](const auto&) { return std::string(); },
        },
        e.body);
}

void Transcript::Consume(const EventBatch& batch, std::size_t dropped) {
    std::string lines;
    if (dropped > 0) {
        lines = Object(batch.empty() ? Clock::now() : batch.front().at, "dropped", "\"events\": " + std::to_string(dropped));
    }
    for (const Event& event : batch) lines += Line(event);
    if (lines.empty()) return;
    const int err = writer_.Write(lines);
    if (err == ECANCELED) return;
    if (err != 0 && !failing_ && failed_) {
        failed_("cannot write the transcript " + path_ + ": " + std::strerror(err) +
                "; its events are lost until it can be written again");
    }
    failing_ = err != 0;
}

}  // namespace zqk
