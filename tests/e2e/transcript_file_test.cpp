// The transcript's file on a machine shared with others: what it may be, what a start that
// fails leaves of it, and writes that fail while the line is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

namespace fs = std::filesystem;
using test::HostEnd;
using test::SimProcess;
using test::TempDir;

std::string Content(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Paths in a folder of the test's own, for a simulator on a pseudo-terminal with a control
// socket and a transcript.
struct Paths {
    std::vector<std::string> Args(const std::string& transcript) const {
        return {"--headless", "--pty", link, "--control", socket, "--transcript", transcript};
    }
    // Neither the port's link nor the socket is left.
    void ExpectNothingLeft() const {
        EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }

    TempDir dir;
    std::string link = dir / "zqk";
    std::string socket = dir / "ctl.sock";
};

TEST(TranscriptFile, AnythingButAFileOrAReadFifoStopsTheStartAtOnceNamingTheReason) {
    Paths paths;
    const std::string victim = paths.dir / "victim";
    std::ofstream(victim) << "keep me";
    // A folder such as /tmp, and a link in it another user made.
    const std::string shared = paths.dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/planted.jsonl";
    fs::create_symlink(victim, planted);
    const bool othersLink = ::lchown(planted.c_str(), geteuid() + 1, getegid()) == 0;
    // Through a link of ours, as /dev/stdout is, to the planted one.
    fs::create_symlink(planted, paths.dir / "ours.jsonl");
    ASSERT_EQ(::mkfifo((paths.dir / "unread").c_str(), 0600), 0);
    const std::string plantedReason =
        "it is a symbolic link in a folder others may write to, and not ours; name the file itself";
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {
        {paths.dir / "no-such-dir/run.jsonl", "No such file or directory"},
        {paths.dir / "unread", "a FIFO with no reader; start its reader first"},
        {"/dev/full", "not a regular file or a FIFO"},
    };
    // Only a user that may give a file away can plant one of another's.
    if (othersLink) {
        cases.push_back({planted, plantedReason});
        cases.push_back({paths.dir / "ours.jsonl", plantedReason});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SimProcess sim(paths.Args(c.file));
        EXPECT_EQ(sim.Wait(), 1);
        EXPECT_EQ(sim.Stderr(),
                  "zqk3907-sim: cannot write the transcript " + c.file + ": " + c.reason + "\n");
        EXPECT_TRUE(sim.Lines.empty());
        paths.ExpectNothingLeft();
    }
    EXPECT_EQ(Content(victim), "keep me");
}

TEST(TranscriptFile, StandardOutputAPipeOrOurOwnLinkIsWrittenThrough) {
    Paths paths;
    const std::string file = paths.dir / "run.jsonl";
    std::ofstream(file) << "";
    fs::create_symlink(file, paths.dir / "latest.jsonl");
    {
        SimProcess sim(paths.Args(paths.dir / "latest.jsonl"));
        ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
    }
    EXPECT_NE(Content(file).find("\"ev\": \"open\""), std::string::npos);
    // Standard output is the pipe the events go to: the transcript's lines go there too.
    for (const std::string out : {"/dev/stdout", "/dev/fd/1"}) {
        SimProcess sim(paths.Args(out));
        EXPECT_TRUE(sim.WaitFor("{\"t\": ")) << sim.Stderr();
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(), 0);
    }
}

TEST(TranscriptFile, AStartThatFailsMakesNoFile) {
    Paths paths;
    const std::string notASocket = paths.dir / "not-a-socket";
    std::ofstream(notASocket) << "";
    const std::vector<std::string> cases[] = {
        {"--headless", "--device", paths.dir / "no-such-port"},
        {"--headless", "--pty", paths.link, "--control", notASocket},
    };
    for (auto args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const std::string file = paths.dir / "run.jsonl";
        args.insert(args.end(), {"--transcript", file});
        SimProcess sim(args);
        EXPECT_EQ(sim.Wait(), 1);
        EXPECT_FALSE(fs::exists(file)) << sim.Stderr();
        paths.ExpectNothingLeft();
    }
}

TEST(TranscriptFile, WritesThatFailAreSaidOnceAndTheLineGoesOn) {
    Paths paths;
    const std::string fifo = paths.dir / "transcript";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SimProcess sim(paths.Args(fifo));
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    ::close(reader);

    HostEnd host(paths.link);
    for (int i = 0; i < 3; ++i) {
        host.Write("n\n");
        EXPECT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    }
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    const std::string message = "cannot write the transcript " + fifo +
                                ": Broken pipe; its events are lost until it can be written again";
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "! " + message), 1);
    EXPECT_EQ(sim.Lines.back(), "# closed");
    EXPECT_EQ(sim.Stderr(), "zqk3907-sim: " + message + "\n");
}

// A file that can take no more (the user's size limit here, which a write meets part way as
// it would a full disk) and later can again: the file holds whole records only, and its first
// record after the gap says how many events it lost and since when.
TEST(TranscriptFile, AFileThatFillsUpKeepsWholeRecordsAndLaterSaysWhatItLost) {
    Paths paths;
    const std::string file = paths.dir / "run.jsonl";
    auto args = paths.Args(file);
    args.insert(args.begin(),
                {"-c", R"(ulimit -S -f 1 && exec "$0" "$@")", test::BuiltSimulator()});
    SimProcess sim("/bin/sh", args);
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    HostEnd host(paths.link);
    const auto query = [&] {
        host.Write("n\n");
        ASSERT_EQ(host.ReadLine(), "ZQK 3907 (ver.10.14)\r\n");
    };
    // Two records of some 50 bytes a query: 512 bytes are soon full.
    for (int i = 0; i < 20; ++i) query();
    ASSERT_TRUE(sim.WaitFor("! cannot write the transcript " + file + ": File too large"));
    rlimit limit{};
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    for (int i = 0; i < 3; ++i) query();
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);

    std::istringstream records(Content(file));
    std::vector<std::string> lost;
    int afterLost = 0;
    for (std::string record; std::getline(records, record);) {
        EXPECT_TRUE(record.starts_with("{\"t\": ") && record.ends_with("}")) << record;
        if (record.find("\"ev\": \"lost\"") != std::string::npos) lost.push_back(record);
        if (!lost.empty() && record.find("\"ev\": \"rx\"") != std::string::npos) ++afterLost;
    }
    ASSERT_EQ(lost.size(), 1u) << Content(file);
    EXPECT_GE(afterLost, 3) << "the queries after the gap are kept";
    // {"t": T, "ev": "lost", "events": N, "from": F}, the gap from F to T.
    double t = 0, from = 0;
    long events = 0;
    ASSERT_EQ(
        std::sscanf(lost[0].c_str(), R"({"t": %lf, "ev": "lost", "events": %ld, "from": %lf})", &t,
                    &events, &from),
        3)
        << lost[0];
    EXPECT_GT(events, 0);
    EXPECT_LE(from, t);
}

}  // namespace
}  // namespace zqk
