// Writes that must never hold up the thread that makes them.
#include "fd_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pty_pair.hpp"

namespace zqk {
namespace {

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    std::string Drain() {
        std::string all;
        char buf[4096];
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) {
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    int read, write;
};

TEST(FdWriter, WritesAtOnceToAPipeWithRoomAndNothingToAFullOneLeavingItsModeAsItWas) {
    Pipe pipe;
    FdWriter writer(pipe.write);
    EXPECT_TRUE(writer.WriteAtOnce("< n\n"));
    EXPECT_EQ(pipe.Drain(), "< n\n");

    // Filled from another description of the same pipe, as another writer would.
    ::fcntl(pipe.write, F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(pipe.write, block.data(), block.size()) > 0) {
    }
    ::fcntl(pipe.write, F_SETFL, 0);
    EXPECT_FALSE(writer.WriteAtOnce("> 0\n")) << "a full pipe would have blocked";
    EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0)
        << "the description others share stays blocking";
    const std::string drained = pipe.Drain();
    EXPECT_EQ(drained.find('>'), std::string::npos) << "part of a refused write went through";

    // The rest of a batch goes whole, in its order, once there is room again.
    EXPECT_EQ(writer.Write("> 0\n"), 0);
    EXPECT_TRUE(writer.WriteAtOnce("# closed\n"));
    EXPECT_EQ(pipe.Drain(), "> 0\n# closed\n");
}

TEST(FdWriter, NeverWritesAtOnceToATerminalNorMoreThanAPipeTakesWhole) {
    test::PtyPair pty;
    FdWriter terminal(pty.Slave());
    EXPECT_FALSE(terminal.WriteAtOnce("< n\n")) << "a terminal may take part and block";

    Pipe pipe;
    FdWriter writer(pipe.write);
    EXPECT_FALSE(writer.WriteAtOnce(std::string(PIPE_BUF + 1, 'x')));
    EXPECT_TRUE(writer.WriteAtOnce(""));
    EXPECT_EQ(pipe.Drain(), "");
}

}  // namespace
}  // namespace zqk
