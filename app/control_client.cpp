/*
 * Runs one control command from the command line: ParseRequest turns the arguments into a path, a
 * line and a time-out, Exchange sends the line and gathers the reply, and the reply's last line
 * decides the exit status. Replies, "error" ones included, go to out; failures of the exchange
 * itself go to err. Bad arguments throw before anything is sent.
 */
#include "control_client.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>

#include "control_exchange.hpp"
#include "options.hpp"

namespace zqk {

namespace {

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
    // Joined with single spaces: the words set, A0 and -5 become "set A0 -5".
    for (std::size_t i = 1; i < args.size(); ++i) {
        request.line += (i > 1 ? " " : "") + std::string(args[i]);
    }
    return request;
}

std::string Seconds(double seconds) {
    char text[32];
    // to_chars writes no terminating zero, so the string is built from the range it returns; 5.0
    // becomes "5".
    return std::string(text, std::to_chars(text, text + sizeof text, seconds).ptr);
}

}  // namespace

int RunControlClient(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
    const Request request = ParseRequest(args);
    // One fixed point in time for connecting, sending and reading together, not a time-out for
    // each step.
    const auto deadline = ControlClock::now() + std::chrono::duration_cast<ControlClock::duration>(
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
    // The search starts before the final newline, to find the one that precedes the last line. In
    // "Running true\nok\n" it finds index 12 and compares from 13; "ok 3\n" has no earlier
    // newline, so the comparison starts at 0.
    auto lastLine = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
    return reply.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 2, "ok") == 0 ? 0 : 1;
}

}  // namespace zqk
