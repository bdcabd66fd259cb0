// What a user reads when a command line cannot be served: the status and the one line on
// standard error, word for word.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

using test::SimProcess;
using test::TempDir;

// A socket file that nobody listens on, as a simulator that was killed leaves it.
void LeaveDeadSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Files and sockets are worded by the system, devices as devices; a stray word is not taken
// for an option.
TEST(Refusals, SayWhatCannotBeUsedAndWhyInItsOwnTerms) {
    TempDir dir;
    const std::string missing = dir / "no-such-dir";
    const std::string dead = dir / "dead.sock";
    LeaveDeadSocket(dead);
    const std::string kHostUsage = "usage: zqk3907-sim host [--port PATH]... -- COMMAND [ARGS...]";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"--headless", "--pty", missing + "/link"},
         1,
         missing + "/link: cannot make the link: No such file or directory"},
        {{"--headless", "--pty", "--control", missing + "/c.sock"},
         1,
         "control socket " + missing + "/c.sock: No such file or directory"},
        {{"ctl", missing + "/c.sock", "get"},
         1,
         "control socket " + missing + "/c.sock: No such file or directory"},
        {{"ctl", dead, "get"}, 1, "control socket " + dead + ": Connection refused"},
        {{"--headless", "--device", missing + "/tty"},
         1,
         "cannot open " + missing + "/tty: no such device"},
        {{"--help", "extra"}, 2, "unexpected argument 'extra' (see --help)"},
        {{"--headless", "--pty", "--bogus"}, 2, "unknown option '--bogus' (see --help)"},
        {{"host", "--", missing + "/program"},
         127,
         "host: cannot run " + missing + "/program: No such file or directory"},
        {{"host"}, 2, "host: no command to run (" + kHostUsage + ")"},
        {{"host", "--port"}, 2, "host: --port needs a device path (" + kHostUsage + ")"},
        {{"host", "--bogus", "--", "true"},
         2,
         "host: unknown option '--bogus' (" + kHostUsage + ")"},
        {{"--headless"},
         2,
         "--headless needs a port: --port N, --device PATH, --pty [LINK], --tcp [HOST:]PORT or "
         "--rfc2217 [HOST:]PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        SimProcess sim(c.args);
        EXPECT_EQ(sim.Wait(), c.status);
        EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + c.message + "\n");
        EXPECT_TRUE(sim.Lines.empty());
    }
}

}  // namespace
}  // namespace zqk
