// The pseudo-terminal as a null-modem line: what a host run through `host` says on the side
// channel reaches the port, and the channel's directory is used only when it is the user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_end.hpp"
#include "host_side.hpp"
#include "pty_line.hpp"
#include "scoped_env.hpp"
#include "serve_port.hpp"
#include "side_channel.hpp"
#include "zqk_3907.hpp"

namespace zqk {
namespace {

using test::HostEnd;

// The side channel in a runtime directory of the test's own.
class PtyLine : public testing::Test {
  protected:
    std::unique_ptr<PtyLinePort> Serve(PseudoTerminal& pty) {
        return std::make_unique<PtyLinePort>(
            pty, T_zqk_3907::SystemPort(pty.DupMaster(), pty.SlaveName()),
            [this](const HostNews& n) {
                std::lock_guard lock(mu);
                news.push_back(HostText(n));
            });
    }
    std::vector<std::string> News() {
        std::lock_guard lock(mu);
        return news;
    }

    test::OwnRuntimeDir runtimeDir;
    const std::filesystem::path& runtime = runtimeDir.Path();
    std::mutex mu;
    std::vector<std::string> news;
};

// The side channel of pty, as a host program reaches it; -1 when it cannot.
int Channel(const PseudoTerminal& pty) {
    std::string why;
    const int dir = side::OpenDirectory(false, why);
    if (dir < 0) return -1;
    const int channel = side::Connect(dir, pty.SlaveDevice());
    ::close(dir);
    return channel;
}

// The next line the port says on the side channel; empty when it hung up.
std::string Hear(int channel) {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
        pollfd p{channel, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || ::recv(channel, &c, 1, 0) != 1) return line;
        line += c;
    }
    return line;
}

// One message on the side channel and its answer, past news of the port's lines and of where
// it is; empty when the port hung up.
std::string Say(int channel, const std::string& message) {
    EXPECT_EQ(::send(channel, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
    std::string reply;
    do {
        reply = Hear(channel);
    } while (reply == "on\n" || reply == "off\n" || reply.rfind("at ", 0) == 0);
    return reply;
}

TEST_F(PtyLine, HostRtsOffHoldsEachByteUntilTheDeadlockTimeoutDropsIt) {
    PseudoTerminal pty;
    auto port = Serve(pty);
    ASSERT_FALSE(port->Warning()) << Describe(*port->Warning());
    HostEnd host(pty.SlaveName());
    const int channel = Channel(pty);
    ASSERT_GE(channel, 0);

    EXPECT_EQ(Say(channel, "modem 0 1\n"), "ok\n");
    EXPECT_FALSE(port->HostRts());
    EXPECT_TRUE(port->HostDtr());
    port->SetDeadlockTimeout(20);
    const std::uint8_t held[] = {'a', 'b'};
    port->SendBytes(held);
    test::ServeUntilSent(*port);
    EXPECT_EQ(Say(channel, "modem 1 1\n"), "ok\n");
    const std::uint8_t through[] = {'c'};
    port->SendBytes(through);
    EXPECT_EQ(host.Read(1), "c") << "a and b waited for RTS too long and were dropped";

    EXPECT_EQ(Say(channel, "line 9600 7 E 2 1 0\n"), "ok\n");
    EXPECT_EQ(Say(channel, "line 9600 7 E 2 1 0\n"), "ok\n");
    EXPECT_EQ(Say(channel, "line 115200 8 N 1 0 0\n"), "ok\n");
    EXPECT_EQ(Say(channel, "line 9600 9 E 2 1 0\n"), "") << "nonsense ends the conversation";
    ::close(channel);
    port->Read(0);
    const std::vector<std::string> expected = {"attached", "9600 7E2 rtscts", "115200 8N1"};
    EXPECT_EQ(News(), expected) << "a setting is told when it changes";
}

TEST_F(PtyLine, AHostsNewsIsToldInItsPlaceAmongItsBytes) {
    PseudoTerminal pty;
    auto port = Serve(pty);
    EXPECT_EQ(port->Read(0).status, Chunk::Status::TimedOut) << "serving, nothing to read";
    {
        HostEnd host(pty.SlaveName());
        host.Write("n\n");
    }
    // The side channel sees it come and go before the line has read its bytes.
    pty.Side().Drain();
    EXPECT_EQ(News(), std::vector<std::string>{}) << "told by the line's reading";
    const auto text = [](const Chunk& chunk) {
        return std::string(chunk.bytes.begin(), chunk.bytes.end());
    };
    EXPECT_EQ(text(port->Read(0)), "n\n") << "written together, read together";
    EXPECT_EQ(News(), std::vector<std::string>{"attached"}) << "its coming before its bytes";
    port->Consume(1);
    EXPECT_EQ(text(port->Read(0)), "\n") << "what is not consumed comes again";
    EXPECT_EQ(News(), std::vector<std::string>{"attached"}) << "its line is not handled yet";
    port->Consume(1);
    EXPECT_EQ(News(), std::vector<std::string>{"attached"}) << "told by the next read";
    EXPECT_EQ(port->Read(0).status, Chunk::Status::TimedOut);
    const std::vector<std::string> gone = {"attached", "detached"};
    EXPECT_EQ(News(), gone);
}

TEST_F(PtyLine, SideChannelServesWithoutAPortItsLinesOffAndKeepsWhatTheHostSet) {
    PseudoTerminal pty;
    pty.Side();
    HostEnd host(pty.SlaveName());
    const int channel = Channel(pty);
    ASSERT_GE(channel, 0) << "a host finds the port before it is served";
    EXPECT_EQ(Hear(channel), "off\n");
    EXPECT_EQ(Say(channel, "modem 0 1\n"), "ok\n");
    EXPECT_EQ(Say(channel, "line 9600 7 E 2 1 0\n"), "ok\n");
    {
        auto port = Serve(pty);
        EXPECT_EQ(Hear(channel), "on\n");
        EXPECT_FALSE(port->HostRts()) << "what the host set before is the port's";
        port->Read(0);
        const std::vector<std::string> told = {"attached", "9600 7E2 rtscts"};
        EXPECT_EQ(News(), told);
    }
    EXPECT_EQ(Hear(channel), "off\n");
    EXPECT_EQ(Say(channel, "modem 1 1\n"), "ok\n") << "and after it";
    ::close(channel);
}

TEST_F(PtyLine, SideChannelDirectoryThatIsNotTheUsersOwnIsNotUsed) {
    const std::filesystem::path side = runtime / "zqk3907-sim";
    const struct {
        const char* name;
        void (*plant)(const std::filesystem::path& at);
        std::string reason;
    } cases[] = {
        {"others may enter it",
         [](const std::filesystem::path& at) { ASSERT_EQ(mkdir(at.c_str(), 0755), 0); },
         "others may use it (mode not 0700)"},
        {"a symlink to a directory",
         [](const std::filesystem::path& at) { ASSERT_EQ(symlink("/tmp", at.c_str()), 0); },
         "not a directory"},
        {"a file", [](const std::filesystem::path& at) { close(creat(at.c_str(), 0600)); },
         "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(side);
        c.plant(side);
        PseudoTerminal pty;
        auto port = Serve(pty);
        ASSERT_TRUE(port->Warning());
        EXPECT_EQ(Describe(*port->Warning()),
                  side.string() +
                      ": programs run through `zqk3907-sim host` will not know this "
                      "port: " +
                      c.reason);
    }
}

TEST_F(PtyLine, AFolderAnotherUserTookFirstInTheSharedOneIsPassedOverForAFreshOne) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    const std::filesystem::path shared = runtime / "tmp";
    const std::filesystem::path home = runtime / "home";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    test::ScopedEnv temp("TMPDIR", shared.c_str());
    test::ScopedEnv user("HOME", home.c_str());
    // Another user's, made before any simulator ran.
    const std::string taken = side::DirectoryPath();
    ASSERT_EQ(taken, (shared / ("zqk3907-sim-" + std::to_string(geteuid()))).string());
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);

    PseudoTerminal pty;
    auto port = Serve(pty);
    EXPECT_FALSE(port->Warning()) << Describe(*port->Warning());
    // A host program finds it as the simulator left it.
    const int channel = Channel(pty);
    ASSERT_GE(channel, 0);
    EXPECT_EQ(Say(channel, "modem 0 1\n"), "ok\n");
    ::close(channel);
    EXPECT_FALSE(port->HostRts());
}

// As above, where the user's home cannot be written (sudo -u keeping another's HOME): the
// warning names the record and the reason, and says what the user can do.
TEST_F(PtyLine, AFreshFolderThatCannotBeRecordedIsSaidWithWhatTheUserCanDo) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    const std::filesystem::path shared = runtime / "tmp";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    test::ScopedEnv temp("TMPDIR", shared.c_str());
    // A home nobody may write in, root included.
    test::ScopedEnv user("HOME", "/proc");
    const std::string taken = side::DirectoryPath();
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);

    PseudoTerminal pty;
    auto port = Serve(pty);
    ASSERT_TRUE(port->Warning());
    const std::string warning = Describe(*port->Warning());
    EXPECT_TRUE(warning.starts_with(taken)) << warning;
    for (const std::string part :
         {"owned by another user, and a folder of its own cannot be recorded in "
          "/proc/.zqk3907-sim-folder (",
          "): run it with HOME set to a folder this user may write (sudo -H, or HOME=~USER), or "
          "with XDG_RUNTIME_DIR set to a folder of the user's own (mode 0700)"}) {
        EXPECT_NE(warning.find(part), std::string::npos) << warning;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared),
                            std::filesystem::directory_iterator()),
              1)
        << "only the taken folder: no fresh one is left behind";
}

// The side channel's system as a test plays it: the clock stands still until moved, accepting
// fails with `failure` (the real accept for 0), and each call is counted.
struct HeldSystem {
    using Clock = std::chrono::steady_clock;
    HostSide::System Get() {
        return {[this] {
                    std::lock_guard lock(mu);
                    ++clockReads;
                    changed.notify_all();
                    return now;
                },
                [this](int listener) {
                    std::lock_guard lock(mu);
                    ++accepts;
                    changed.notify_all();
                    if (failure == 0) return HostSide::RealSystem().accept(listener);
                    errno = failure;
                    return -1;
                }};
    }
    // Wakes the side and waits until it has looked at the clock, as it does at each wake while
    // accepting pauses.
    bool GoesRound(HostSide& side, HostSink& sink, std::unique_lock<std::mutex>& lock) {
        const int before = clockReads;
        lock.unlock();
        side.Attach(&sink);
        lock.lock();
        return changed.wait_for(lock, test::kLineLimit, [&] { return clockReads > before; });
    }

    std::mutex mu;
    std::condition_variable changed;
    Clock::time_point now{};
    int failure = 0;
    int accepts = 0;
    int clockReads = 0;
};

// Keeps what the side channel notes; the rest of what it tells is not looked at here.
class NoteSink : public HostSink {
  public:
    void HostChanged(bool) override {}
    void LineSet(const side::LineSettings&) override {}
    void ModemSet(bool, bool) override {}
    void Noted(const std::string& message) override {
        std::lock_guard lock(mu);
        notes.push_back(message);
        noted.notify_all();
    }
    bool WaitForNotes(std::size_t n) {
        std::unique_lock lock(mu);
        return noted.wait_for(lock, test::kLineLimit, [&] { return notes.size() >= n; });
    }
    std::vector<std::string> Notes() {
        std::lock_guard lock(mu);
        return notes;
    }

  private:
    std::mutex mu;
    std::condition_variable noted;
    std::vector<std::string> notes;
};

TEST_F(PtyLine, OutOfDescriptorsTheSideChannelPausesAcceptingAndSaysSoOnce) {
    PseudoTerminal pty;
    HeldSystem system;
    system.failure = EMFILE;
    NoteSink sink;
    HostSide side(pty, system.Get());
    side.Attach(&sink);
    const int first = Channel(pty);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(sink.WaitForNotes(1));
    EXPECT_EQ(sink.Notes()[0],
              "host side channel " + pty.HostPath() +
                  ": out of file descriptors (Too many open files); hosts run through "
                  "`zqk3907-sim host` wait until one leaves");
    {
        // While the clock stands still, the side wakes (told to, or its pause's timer ending)
        // without trying the listener again, however many hosts wait.
        const int second = Channel(pty);
        std::unique_lock lock(system.mu);
        for (int round = 0; round < 5; ++round) ASSERT_TRUE(system.GoesRound(side, sink, lock));
        EXPECT_EQ(system.accepts, 1) << "accepting paused, not spinning";
        // Past the pause, with descriptors to spare, the waiting hosts get in.
        system.now += HostSide::kAcceptRetry;
        system.failure = 0;
        lock.unlock();
        side.Attach(&sink);
        EXPECT_EQ(Hear(first), "on\n");
        EXPECT_EQ(Hear(second), "on\n");
        ::close(second);
    }
    EXPECT_EQ(sink.Notes().size(), 1u) << "said once an episode";
    {
        std::lock_guard lock(system.mu);
        system.failure = ENFILE;
    }
    const int third = Channel(pty);
    ASSERT_TRUE(sink.WaitForNotes(2)) << "a new episode is said again";
    EXPECT_NE(sink.Notes()[1].find("(Too many open files in system)"), std::string::npos);
    side.Attach(nullptr);
    ::close(third);
    ::close(first);
}

}  // namespace
}  // namespace zqk
