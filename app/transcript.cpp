#include "transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "text_forms.hpp"

namespace zqk {

namespace {

// True when a symbolic link on the way from path could have been planted by another user: one
// in a folder that all may write to and whose sticky bit keeps each entry its owner's, owned by
// neither us nor the folder's owner. The kernel's protected_symlinks rule, kept where the
// system does not: standard output or a pipe named through /dev/fd passes.
bool PlantedLink(std::string path) {
    // More hops than the system follows: open() says ELOOP for those.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat dir {};
        if (stat(folder.c_str(), &dir) != 0) return true;
        const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
        if (shared && link.st_uid != geteuid() && link.st_uid != dir.st_uid) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return false;
        path = target[0] == '/' ? std::string(target, static_cast<std::size_t>(n))
                                : folder + std::string(target, static_cast<std::size_t>(n));
    }
    return false;
}

int OpenForAppending(const std::string& path) {
    const std::string subject = "cannot write the transcript " + path + ": ";
    if (PlantedLink(path)) {
        throw std::runtime_error(subject +
                                 "it is a symbolic link in a folder others may write to, and "
                                 "not ours; name the file itself");
    }
    int fd = -1;
    do {
        // Not waiting: a FIFO that nobody reads would hold the open for ever.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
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
            // Said by LineRead, which has the debug-mode access word too.
            [](const event::Received&) { return std::string(); },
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
    std::string lines;
    if (dropped > 0) {
        lines = Object(batch.empty() ? Clock::now() : batch.front().at, "dropped",
                       "\"events\": " + std::to_string(dropped));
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
