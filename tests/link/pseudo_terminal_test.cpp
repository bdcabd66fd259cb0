// The simulator's own pseudo-terminal: the symlink it makes for the host, and the host opening
// and closing it at will.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "line_read.hpp"
#include "link_checks.hpp"
#include "pty.hpp"
#include "pty_pair.hpp"
#include "zqk_3907.hpp"

namespace zqk {
namespace {

using test::HostEnd;
using test::UniqueFd;
using test::WaitForInput;
using testing::HasSubstr;

// A link on a pseudo-terminal's master, as the simulator serves one, with a symlink in a
// scratch folder.
class PseudoTerminalLink : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/zqk-link-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        linkPath = (dir / "port").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::string linkPath;
};

TEST_F(PseudoTerminalLink, MakesASymlinkToTheSlaveAndRemovesItAtTheEnd) {
    {
        PseudoTerminal pty(linkPath);
        EXPECT_EQ(std::filesystem::read_symlink(linkPath), pty.SlaveName());
        EXPECT_EQ(pty.HostPath(), linkPath);
    }
    // symlink_status looks at the link itself. Plain exists would follow it, and a link left
    // behind to a slave that is gone would pass as removed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath)));
}

TEST_F(PseudoTerminalLink, ReplacesAnExistingSymlink) {
    std::filesystem::create_symlink("/dev/zqk-gone", linkPath);
    PseudoTerminal pty(linkPath);
    EXPECT_EQ(std::filesystem::read_symlink(linkPath), pty.SlaveName());
}

TEST_F(PseudoTerminalLink, LeavesALinkThatAnotherRunHasTakenOver) {
    auto first = std::make_unique<PseudoTerminal>(linkPath);
    PseudoTerminal second(linkPath);
    // The second run has already put its own link at the path, so the first one's destructor must
    // remove nothing there.
    first.reset();
    EXPECT_EQ(std::filesystem::read_symlink(linkPath), second.SlaveName());
}

TEST_F(PseudoTerminalLink, RefusesToReplaceAnythingButASymlink) {
    std::ofstream(linkPath) << "keep";
    // The braces matter: with parentheses the statement would declare a new variable named
    // linkPath and not build a terminal on the path.
    EXPECT_THROW(PseudoTerminal{linkPath}, std::runtime_error);
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(linkPath)));
    std::ifstream in(linkPath);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");

    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);
    EXPECT_THROW(PseudoTerminal{folder}, std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
}

TEST(PseudoTerminalSlave, IsTheUsersAndOthersMayAtMostWriteToIt) {
    PseudoTerminal pty;
    struct stat st {};
    ASSERT_EQ(stat(pty.SlaveName().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    // The mask takes away what is allowed, read and write for the owner and write for the group,
    // and anything left fails. So 0600 and 0620 pass, while 0622 leaves 0002 and 0666 leaves 0046.
    EXPECT_EQ(st.st_mode & 07777 & ~0620u, 0u) << std::oct << (st.st_mode & 07777);
}

TEST_F(PseudoTerminalLink, SymlinkIsReplacedItselfNeverFollowed) {
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory_symlink(folder, linkPath);
    PseudoTerminal pty(linkPath);
    EXPECT_EQ(std::filesystem::read_symlink(linkPath), pty.SlaveName());
    // Had the link been followed, the new one would have landed inside the folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Another program swaps a file of its own in and out of LINK all the while. Whatever the timing,
// the file is never replaced or removed: each run makes its link or refuses, and cleans up.
TEST_F(PseudoTerminalLink, FileSwappedInAtTheLinkMeanwhileIsNeverLost) {
    const std::string other = (dir / "other").string();
    std::ofstream(other) << "keep";
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) {
            // The exchange is atomic and needs both names to exist. While there is no link it
            // fails, changes nothing and is tried again, so the file first reaches linkPath by
            // trading places with a symlink, which then sits at other until a later swap.
            renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, linkPath.c_str(), RENAME_EXCHANGE);
        }
    });
    int made = 0;
    for (int i = 0; i < 2000; ++i) {
        try {
            PseudoTerminal pty(linkPath);
            ++made;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr("not a symlink")) << "refused for the file only";
        }
    }
    stop = true;
    // The folder is looked at only after the swapper has ended, so that no name changes during the
    // listing.
    swapper.join();
    EXPECT_GT(made, 0);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_THAT(entry.path().string(), testing::AnyOf(other, linkPath)) << "left behind";
        // The file may have ended under either name, and a symlink may lie at the other. This
        // check follows symlinks, and a link to a terminal does not lead to a regular file, so
        // just the real file is counted.
        if (!entry.is_regular_file()) continue;
        ++files;
        std::ifstream in(entry.path());
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep");
    }
    EXPECT_EQ(files, 1);
}

TEST_F(PseudoTerminalLink, HostMayOpenCloseAndReopenWithoutTheLineBeingLost) {
    PseudoTerminal pty(linkPath);
    auto owned = T_zqk_3907::SystemPort(pty.DupMaster(), pty.SlaveName());
    // Taken before the move below; the port object itself stays where it is, owned by the link, so
    // the reference holds as long as the link does.
    SerialPort& port = *owned;
    auto link = std::make_unique<T_zqk_3907>(std::move(owned), pty.SlaveName());
    ASSERT_TRUE(link->Opened()) << test::OpenError(*link);
    UniqueFd master(pty.DupMaster());
    for (const char* line : {"n", "L", "vutra"}) {
        SCOPED_TRACE(line);
        HostEnd host(::open(pty.HostPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_GE(host.fd(), 0);
        const std::string sent = std::string(line) + "\n";
        host.Write(sent);
        // Waits for the whole line, 2 bytes for "n" and its LF, so that ReadLine does not start on
        // half of it.
        ASSERT_TRUE(WaitForInput(master.Get(), static_cast<int>(sent.size())));
        ASSERT_TRUE(test::ReadLine(*link));
        EXPECT_EQ(link->Line, line);
        link->SendLine(line);
        // One byte more than was sent, since the reply ends in CR LF where the host wrote LF
        // alone: 3 bytes for "n", 7 for "vutra".
        EXPECT_EQ(host.Read(sent.size() + 1), std::string(line) + "\r\n");
    }
    // Every host has closed again; the line is quiet, not gone.
    EXPECT_EQ(port.Read(0).status, Chunk::Status::TimedOut);
    EXPECT_FALSE(link->LineLost());
}

}  // namespace
}  // namespace zqk

namespace zqk {
namespace {

// More pseudo-terminals than the system gives a user watches of their own (128 by default):
// each still sees its hosts come and go.
TEST(PseudoTerminalHosts, EachOfMorePortsThanTheUsersWatchesSeesItsHosts) {
    // Stays at 128 when the file cannot be opened, as the failed read then leaves the variable
    // alone.
    int limit = 128;
    std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> limit;
    std::vector<std::unique_ptr<PseudoTerminal>> ptys;
    for (int i = 0; i < limit + 16; ++i) ptys.push_back(std::make_unique<PseudoTerminal>());
    for (auto& pty : ptys) {
        ASSERT_GE(pty->WatchFd(), 0)
            << pty->SlaveName() << ": " << std::strerror(pty->WatchError());
    }
    // The first port was made within the limit and the last one beyond it.
    for (auto* pty : {ptys.front().get(), ptys.back().get()}) {
        SCOPED_TRACE(pty->SlaveName());
        const int host = ::open(pty->SlaveName().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(host, 0);
        // Asked right after the open, with no wait. Taking the changes also clears them: the close
        // below yields false alone, not true and false.
        EXPECT_EQ(pty->TakeHostChanges(), std::vector<bool>{true});
        ::close(host);
        EXPECT_EQ(pty->TakeHostChanges(), std::vector<bool>{false});
    }
}

}  // namespace
}  // namespace zqk
