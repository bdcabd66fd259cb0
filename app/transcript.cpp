#include "transcript.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace zqk {

Transcript::Transcript(const std::string& path, std::function<Clock::time_point()> now)
    : file_(std::fopen(path.c_str(), "ae")), now_(std::move(now)), start_(now_()) {
    if (!file_) {
        throw std::runtime_error("cannot write the transcript " + path + ": " +
                                 std::strerror(errno));
    }
}

Transcript::~Transcript() {
    std::fclose(file_);
}

void Transcript::Write(std::string_view event, std::string_view members) {
    const double seconds = std::chrono::duration<double>(now_() - start_).count();
    // to_chars, not printf: the window sets the user's locale, and JSON wants a full stop.
    char t[32];
    auto end = std::to_chars(t, t + sizeof t, seconds, std::chars_format::fixed, 3).ptr;
    std::string line =
        "{\"t\": " + std::string(t, end) + ", \"ev\": \"" + std::string(event) + "\"";
    if (!members.empty()) line += ", " + std::string(members);
    line += "}\n";
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
}

void Transcript::Opened(std::string_view port) {
    Write("open", "\"port\": " + JsonString(port));
}
void Transcript::Closed() {
    Write("close", "");
}
void Transcript::LineRead(const std::string& line) {
    Write("rx", "\"line\": " + JsonString(line));
}
void Transcript::Sent(const std::string& line) {
    Write("tx", "\"line\": " + JsonString(line));
}
void Transcript::Failed(const std::string& message) {
    Write("error", "\"message\": " + JsonString(message));
}
void Transcript::LineLost(const std::string& message) {
    Write("error", "\"message\": " + JsonString(message));
}
void Transcript::Controlled(const std::string& command) {
    Write("ctl", "\"command\": " + JsonString(command));
}
void Transcript::Changed(std::string_view field, const std::string& value) {
    Write("state", "\"field\": " + JsonString(field) + ", \"value\": " + JsonString(value));
}

}  // namespace zqk
