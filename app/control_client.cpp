#include "control_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "options.hpp"
#include "unix_socket.hpp"

namespace zqk {

namespace {

using Clock = std::chrono::steady_clock;

struct Request {
    std::string path;
    std::string line;
    double seconds = kDefaultControlTimeoutSeconds;
};

// [--timeout SECONDS] SOCKET COMMAND...; throws UsageError. COMMAND's words may start with a
// dash (set A0 -5), so only a first word is taken for the option.
Request ParseRequest(std::span<const std::string_view> args) {
    Request request;
    if (!args.empty() && (args[0] == "--timeout" || args[0].starts_with("--timeout="))) {
        std::string_view value;
        if (args[0] == "--timeout") {
            if (args.size() < 2) throw UsageError("ctl --timeout: a value is missing");
            value = args[1];
            args = args.subspan(2);
        } else {
            value = args[0].substr(std::string_view("--timeout=").size());
            args = args.subspan(1);
        }
        request.seconds = ParseNumber("ctl --timeout", value, 0.1, 3600.0,
                                      "a number of seconds from 0.1 to 3600");
    }
    if (args.size() < 2) {
        throw UsageError("usage: zqk3907-sim ctl [--timeout SECONDS] SOCKET COMMAND...");
    }
    request.path = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        request.line += (i > 1 ? " " : "") + std::string(args[i]);
    }
    return request;
}

// Waits until fd is ready for events; false when the deadline passes first.
bool WaitUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the next call on fd says what is wrong
    }
}

// Sends line and gathers the reply up to the server's end of it: 0, ETIMEDOUT past the
// deadline, or the errno of the step that failed.
int Exchange(const std::string& path, std::string line, Clock::time_point deadline,
             std::string& reply) {
    int fd = -1;
    // A full queue is a server that does not accept: try again until the deadline.
    while ((fd = ConnectUnix(path)) < 0 && errno == EAGAIN) {
        if (Clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return errno;
    int result = 0;
    while (result == 0 && !line.empty()) {
        if (!WaitUntil(fd, POLLOUT, deadline)) {
            result = ETIMEDOUT;
            break;
        }
        const ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        if (n > 0) line.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) result = errno;
    }
    // Our end closed for writing: the server answers the one line, then closes too. A server
    // that turns us away closes at once, and what it said is read all the same.
    if (result == EPIPE || result == ECONNRESET) {
        result = 0;
    } else if (result == 0) {
        ::shutdown(fd, SHUT_WR);
    }
    while (result == 0) {
        if (!WaitUntil(fd, POLLIN, deadline)) {
            result = ETIMEDOUT;
            break;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) result = errno;
    }
    ::close(fd);
    // A whole reply stands, however the connection ended after it.
    if (result == ECONNRESET && !reply.empty() && reply.back() == '\n') result = 0;
    return result;
}

std::string Seconds(double seconds) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, seconds).ptr);
}

}  // namespace

int RunControlClient(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
    const Request request = ParseRequest(args);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(request.seconds));
    std::string reply;
    int failure = 0;
    try {
        failure = Exchange(request.path, request.line + "\n", deadline, reply);
    } catch (const std::exception& e) {
        std::fprintf(err, "zqk3907-sim: %s\n", e.what());
        return 1;
    }
    const std::string reason =
        failure == ETIMEDOUT
            ? "no reply within " + Seconds(request.seconds) + " s (see ctl --timeout)"
        : failure != 0  ? std::strerror(failure)
        : reply.empty() ? "closed without a reply"
                        : "";
    if (!reason.empty()) {
        std::fprintf(err, "zqk3907-sim: control socket %s: %s\n", request.path.c_str(),
                     reason.c_str());
        return 1;
    }
    std::fputs(reply.c_str(), out);
    auto lastLine = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    return reply.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 2, "ok") == 0 ? 0 : 1;
}

}  // namespace zqk
