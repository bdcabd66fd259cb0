// Host programs as users have them (pyserial, PyVISA, npm serialport, Qt QSerialPort, socat,
// plain opens), on the simulator's pseudo-terminal, run through `zqk3907-sim host` or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pty_pair.hpp"
#include "side_channel.hpp"
#include "sim_process.hpp"
#include "temp_dir.hpp"

namespace zqk {
namespace {

using test::BuiltSimulator;
using test::HostEnd;
using test::SimProcess;
using test::TempDir;

const std::string kIdentity = "ZQK 3907 (ver.10.14)";
// Debian's own Python, where python3-serial and python3-pyvisa-py put their modules.
const std::string kPython = "/usr/bin/python3";

bool Runs(const std::string& shellCommand) {
    return std::system((shellCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// The simulator on a pseudo-terminal behind a symlink, with a transcript, ready for a host.
class HostPrograms : public testing::Test {
  protected:
    HostPrograms() : sim({"--headless", "--pty", link, "--transcript", transcript}) {}
    void SetUp() override { ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr(); }

    // A host program run through `host`, its standard output piped.
    std::unique_ptr<SimProcess> Host(std::vector<std::string> command) {
        command.insert(command.begin(), {"host", "--"});
        return std::make_unique<SimProcess>(BuiltSimulator(), command);
    }
    std::unique_ptr<SimProcess> Python(const std::string& script) {
        return Host({kPython, "-c", script, link, transcript});
    }
    bool Saw(const std::string& line) const {
        return std::find(sim.Lines.begin(), sim.Lines.end(), line) != sim.Lines.end();
    }
    // Events of two threads (the line's, the host's news) may come in either order.
    bool SeenOrComes(const std::string& line) { return Saw(line) || sim.WaitFor(line); }

    TempDir dir;
    std::string link = dir / "zqk";
    std::string transcript = dir / "run.jsonl";
    SimProcess sim;
};

const char* kOpenAsForTheInstrument = R"py(
import sys, serial
def port(timeout=10):
    return serial.Serial(sys.argv[1], 9600, bytesize=7, parity='E', stopbits=2, rtscts=True,
                         timeout=timeout)
)py";

// What a host prints that opens the port `opens` times, asks `n` on each open and reads the
// instrument's modem lines on the second, after changing its speed and back.
std::vector<std::string> RepliesWithModemLines(int opens, const std::string& modemLines) {
    std::vector<std::string> lines(static_cast<size_t>(opens), kIdentity);
    lines.insert(lines.begin() + 1, modemLines);
    return lines;
}

TEST_F(HostPrograms, SetUpAsForTheInstrumentGetTheirRepliesOnEveryOpen) {
    struct Case {
        const char* name;
        std::string needs;
        std::vector<std::string> command;
        int opens;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases = {
        {"pyserial, ten opens in a row, its time-out changed on the open port",
         kPython + " -c 'import serial'",
         {kPython, "-c", std::string(kOpenAsForTheInstrument) + R"py(
for i in range(10):
    s = port(timeout=0.5)
    s.timeout = 10
    s.write(b'n\n')
    print(s.readline().decode().rstrip('\r\n'), flush=True)
    s.close()
)py",
          link},
         10,
         std::vector<std::string>(10, kIdentity)},
        {"npm serialport, five opens in a row, its speed changed on the open port",
         "node -e \"require('" ZQK_NPM_HOSTS "/node_modules/serialport')\"",
         {"node", ZQK_NPM_HOSTS "/serialport_host.js", link, "5"},
         5,
         RepliesWithModemLines(5, "cts true dsr true dcd true")},
        {"PyVISA with pyvisa-py, ASRL...::INSTR",
         kPython + " -c 'import pyvisa_py'",
         {kPython, "-c", R"py(
import sys, pyvisa
from pyvisa.constants import ControlFlow, Parity, StopBits
inst = pyvisa.ResourceManager('@py').open_resource(
    'ASRL' + sys.argv[1] + '::INSTR', baud_rate=9600, data_bits=7, parity=Parity.even,
    stop_bits=StopBits.two, flow_control=ControlFlow.rts_cts, write_termination='\n',
    read_termination='\r\n', timeout=10000)
print(inst.query('n'), flush=True)
inst.close()
)py",
          link},
         1,
         {kIdentity}},
    };
    if (*ZQK_QT_SERIAL_HOST) {  // built with the window's Qt only
        cases.push_back({"Qt QSerialPort, five opens in a row, its speed changed on the open port",
                         std::string("test -x ") + ZQK_QT_SERIAL_HOST,
                         {ZQK_QT_SERIAL_HOST, link, "5"},
                         5,
                         RepliesWithModemLines(5, "cts 1 dsr 1 dcd 1")});
    }
    // Last: it keeps the port until its time-out after the reply.
    cases.push_back({"socat cs7,parenb=1,cstopb=1,crtscts=1",
                     "socat -V",
                     {"sh", "-c",
                      "printf 'n\\n' | socat -t 10 - " + link +
                          ",b9600,cs7,parenb=1,cstopb=1,crtscts=1,raw,echo=0 | head -n 1 | "
                          "tr -d '\\r'"},
                     1,
                     {kIdentity}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!Runs(c.needs)) {
            ADD_FAILURE() << "not installed (scripts/setup.sh installs it): " << c.needs;
            continue;
        }
        auto host = Host(c.command);
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(host->NextLine(), c.lines[i]) << i;
        // Gone before the next opens: the port is one host's at a time.
        if (&c != &cases.back()) {
            EXPECT_EQ(host->Wait(), 0) << host->Stderr();
        }
    }
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    EXPECT_TRUE(Saw("# host 9600 7E2 rtscts"));
    for (const auto& line : sim.Lines) {
        EXPECT_FALSE(line.starts_with("! "))
            << line << ": every host set its line as the instrument's";
    }
    int opens = 0;
    for (const auto& c : cases) opens += c.opens;
    EXPECT_GE(std::count(sim.Lines.begin(), sim.Lines.end(), "# host attached"), opens);
}

TEST_F(HostPrograms, HundredHostsBackToBackAreEachToldInOrderAroundTheirOwnLines) {
    // Each host sets its line, sends two lines, reads its reply and closes; the next opens at
    // once, and the simulator is stopped the moment the last has gone.
    constexpr int kHosts = 100;
    auto host = Python(std::string(kOpenAsForTheInstrument) + R"py(
for i in range(100):
    s = port()
    s.write(b'A1 h%d\n' % i)
    s.write(b'n\n')
    s.readline()
    s.close()
print('done', flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "done");
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    std::vector<std::string> expected = {sim.Lines.front()};
    for (int i = 0; i < kHosts; ++i) {
        const std::string value = "h" + std::to_string(i);
        expected.insert(expected.end(),
                        {"# host attached", "# host 9600 7E2 rtscts", "< A1 " + value,
                         "= A1 " + value, "< n", "> " + kIdentity, "# host detached"});
    }
    expected.push_back("# closed");
    EXPECT_EQ(sim.Lines, expected);
}

// Prints how the port reads back: "7E2 rtscts" as set, and its RTS.
const char* kReadBack = R"py(
import fcntl, os, struct, termios
def read_back(s):
    cflag = termios.tcgetattr(s.fd)[2]
    as_set = ((cflag & termios.CSIZE) == termios.CS7 and cflag & termios.PARENB and
              cflag & termios.CSTOPB and cflag & termios.CRTSCTS)
    bits = struct.unpack('I', fcntl.ioctl(s.fd, termios.TIOCMGET, struct.pack('I', 0)))[0]
    return ('7E2 rtscts' if as_set else 'not as set') + (
        ' rts on' if bits & termios.TIOCM_RTS else ' rts off')
def descriptors():
    return len(os.listdir('/proc/self/fd'))
)py";

TEST_F(HostPrograms, ChildrenAHostStartsLeaveItsPortAsItWas) {
    // subprocess.run starts its children with vfork: they share the host's memory until they
    // run their program, and close every descriptor they do not pass on.
    auto host = Python(std::string(kOpenAsForTheInstrument) + kReadBack + R"py(
import subprocess
s = port()
s.rts = False
before = descriptors()
for i in range(100):
    subprocess.run(['true'])
    os.system('true')
print(read_back(s), descriptors() - before, 'descriptors more', flush=True)
s.rts = True
s.write(b'n\n')
print(s.readline().decode().rstrip('\r\n'), flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "7E2 rtscts rts off 0 descriptors more");
    EXPECT_EQ(host->NextLine(), kIdentity);
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    ASSERT_TRUE(SeenOrComes("# host detached"));
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "# host attached"), 1);
    EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "# host detached"), 1)
        << "no child's close is the host's";
}

// A command as a program without the administrator's privilege runs it, which the port's
// exclusive use refuses, even when the test runs as root.
std::vector<std::string> Unprivileged(std::vector<std::string> command) {
    if (geteuid() == 0)
        command.insert(command.begin(), {"setpriv", "--bounding-set", "-sys_admin"});
    return command;
}

TEST_F(HostPrograms, ACopyOverThePortsDescriptorClosesThePortAndACopyOfItKeepsItOpen) {
    auto host = Host(Unprivileged({kPython, "-c", std::string(kOpenAsForTheInstrument) + R"py(
import errno, os
refused = 0
for i in range(50):
    s = port()
    copy = os.dup(s.fd)
    os.dup2(os.open('/dev/null', os.O_RDWR), s.fd)
    # The copy is the port still.
    os.write(copy, b'n\n')
    reply = b''
    while not reply.endswith(b'\n'):
        reply += os.read(copy, 64)
    if i == 0:
        print(reply.decode().rstrip('\r\n'), flush=True)
    os.close(copy)
    # Closed for good: another program opens it at once.
    try:
        os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY))
    except OSError as e:
        if e.errno != errno.EBUSY:
            raise
        refused += 1
    s.close()
print(refused, 'refused', flush=True)
)py",
                                   link}));
    EXPECT_EQ(host->NextLine(), kIdentity);
    EXPECT_EQ(host->NextLine(), "0 refused");
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
}

TEST_F(HostPrograms, AWaitForTheModemLinesEndsOnASignal) {
    auto host = Python(std::string(kOpenAsForTheInstrument) + R"py(
import fcntl, signal, termios
class Rang(Exception):
    pass
def ring(signum, frame):
    raise Rang()
signal.signal(signal.SIGALRM, ring)
s = port()
# The lines stay as they are while the simulator serves: only the signal ends the wait.
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    fcntl.ioctl(s.fd, termios.TIOCMIWAIT, termios.TIOCM_CTS | termios.TIOCM_DSR)
    print('ended without the signal', flush=True)
except Rang:
    print('interrupted', flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "interrupted");
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
}

TEST(HostReopens, EveryReopenAtOnceIsLetInAndGetsEveryReplySentToIt) {
    // With no pause between poll steps, the simulator answers as fast as hosts come and go.
    TempDir dir;
    const std::string link = dir / "zqk";
    SimProcess sim({"--headless", "--pty", link, "--poll-ms", "0"});
    ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
    std::vector<std::string> args = {"host", "--"};
    for (const std::string& word :
         Unprivileged({kPython, "-c", std::string(kOpenAsForTheInstrument) + R"py(
import errno
refused = answered = 0
for i in range(300):
    try:
        s = port(timeout=10)
    except serial.SerialException as e:
        if e.errno != errno.EBUSY:
            raise
        refused += 1
        continue
    s.write(b'n\n')
    if s.readline().decode().rstrip('\r\n') == 'ZQK 3907 (ver.10.14)':
        answered += 1
    s.close()
print(refused, 'refused', answered, 'answered', flush=True)
)py",
                       link}))
        args.push_back(word);
    SimProcess host(BuiltSimulator(), args);
    EXPECT_EQ(host.NextLine(), "0 refused 300 answered");
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

TEST_F(HostPrograms, ReadTheInstrumentsRtsAndDtrOnWhileItServesAndOffAfter) {
    auto host = Python(std::string(kOpenAsForTheInstrument) + R"py(
import time
s = port()
print(s.cts, s.dsr, s.cd, flush=True)
deadline = time.monotonic() + 60
while s.cts and time.monotonic() < deadline:
    time.sleep(0.02)
print(s.cts, s.dsr, s.cd, flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "True True True");
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    EXPECT_EQ(host->NextLine(), "False False False");
}

TEST_F(HostPrograms, AfterTheSimulatorStopsThePortIsOneWhoseInstrumentIsOffUntilTheNextServesIt) {
    auto host = Python(std::string(kOpenAsForTheInstrument) + kReadBack + R"py(
import select, time
s = port(timeout=0.2)
s.write(b'n\n')
print(s.readline().decode().rstrip('\r\n'), flush=True)
deadline = time.monotonic() + 60
while s.cts and time.monotonic() < deadline:
    time.sleep(0.02)
# As a port whose instrument is switched off.
s.write(b'n\n')
p = select.poll()
p.register(s.fd, select.POLLIN | select.POLLHUP | select.POLLERR)
print(s.readline(), p.poll(0), s.cts, s.dsr, s.cd, read_back(s), flush=True)
# The next simulator on the path serves the open descriptor.
while not s.cts and time.monotonic() < deadline:
    time.sleep(0.02)
s.timeout = 10
s.write(b'n\n')
print(s.readline().decode().rstrip('\r\n'), flush=True)
)py");
    EXPECT_EQ(host->NextLine(), kIdentity);
    sim.Signal(SIGTERM);
    ASSERT_EQ(sim.Wait(), 0);
    EXPECT_EQ(host->NextLine(), "b'' [] False False False 7E2 rtscts rts on");
    SimProcess next({"--headless", "--pty", link});
    ASSERT_TRUE(next.WaitFor("# open ")) << next.Stderr();
    EXPECT_EQ(host->NextLine(), kIdentity);
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    EXPECT_TRUE(next.WaitFor("# host 9600 7E2 rtscts")) << "told the host's line";
}

TEST_F(HostPrograms, RtsOffHoldsTheReplyOnEveryDescriptorAndRtsOnLetsItThrough) {
    auto host = Python(std::string(kOpenAsForTheInstrument) + R"py(
import time
s = port(timeout=0)
s.rts = False
s.write(b'n\n')
# Once the instrument has read the line, its reply waits for our RTS.
while '"rx"' not in open(sys.argv[2]).read():
    time.sleep(0.02)
# Touching a second descriptor of the port changes none of its lines.
import fcntl, os, struct, termios
other = os.dup(s.fd)
fcntl.ioctl(other, termios.TIOCMGET, struct.pack('I', 0))
os.close(other)
time.sleep(0.3)
print('held' if s.in_waiting == 0 else 'not held', flush=True)
s.rts = True
s.timeout = 10
print(s.readline().decode().rstrip('\r\n'), flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "held");
    EXPECT_EQ(host->NextLine(), kIdentity);
}

// The entry a killed simulator leaves for device: a socket nobody listens on.
void LeaveDeadEntry(dev_t device) {
    std::string why;
    const int dir = side::OpenDirectory(true, why);
    ASSERT_GE(dir, 0) << why;
    ::close(dir);
    const std::string path = side::DirectoryPath() + "/" + side::EntryName(device);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST_F(HostPrograms, PlainTermiosSettingsReadBackAsSetOnTheSimulatorsPortsOnly) {
    test::PtyPair other;  // a terminal that no simulator serves, only a killed one's entry names
    struct stat st {};
    ASSERT_EQ(::stat(other.SlavePath().c_str(), &st), 0);
    LeaveDeadEntry(st.st_rdev);
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string device;
        std::string settings;
        std::string modem;
    } cases[] = {
        {"the simulator's port",
         {},
         link,
         "settings: all read back",
         "modem: rts=0 dtr=1 cts=1 dsr=1 cd=1"},
        {"another terminal named by --port",
         {"--port", other.SlavePath()},
         other.SlavePath(),
         "settings: all read back",
         "modem: rts=0 dtr=1 cts=0 dsr=0 cd=0"},
        {"another terminal, left alone",
         {},
         other.SlavePath(),
         "settings: 9600 7E2 rtscts not read back as set",
         "modem: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"host"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--", ZQK_TERMIOS_PROBE, c.device});
        SimProcess probe(BuiltSimulator(), args);
        EXPECT_EQ(probe.NextLine(), c.settings);
        EXPECT_EQ(probe.NextLine(), c.modem);
        EXPECT_EQ(probe.Wait(), 0) << probe.Stderr();
    }
    EXPECT_TRUE(SeenOrComes("# host 250000 7E1"));
}

TEST_F(HostPrograms, EveryHostFindsThePortAsTheLastLeftItThoughItReopenedItAtOnce) {
    // Each open sets 19200 7E2, RTS/CTS and exclusive use, or sets nothing, and closes; the
    // next comes at once.
    for (const char* how : {"set", "plain"}) {
        SCOPED_TRACE(how);
        SimProcess probe(BuiltSimulator(),
                         {"host", "--", ZQK_TERMIOS_PROBE, "--reopen", "300", link, how});
        EXPECT_EQ(probe.NextLine(),
                  "reopens: 0 refused, 0 found other settings than the last left");
        EXPECT_EQ(probe.Wait(), 0) << probe.Stderr();
    }
}

TEST_F(HostPrograms, ProgramThatClosesAllItsDescriptorsKeepsItsLaterOnesToItself) {
    SimProcess probe(BuiltSimulator(), {"host", "--", ZQK_TERMIOS_PROBE, "--closefrom", link});
    EXPECT_EQ(probe.NextLine(), "own sockets: untouched, open");
    EXPECT_EQ(probe.Wait(), 0) << probe.Stderr();
}

TEST_F(HostPrograms, AStoppedSimulatorHoldsNoHostUp) {
    sim.Signal(SIGSTOP);
    // Each call fails or carries on at once: none waits for a simulator that cannot answer.
    auto host = Python(std::string(kOpenAsForTheInstrument) + R"py(
try:
    s = port(timeout=0)
    for i in range(40):
        s.rts = i % 2 == 0
    s.close()
except Exception as e:
    pass
print('done', flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "done");
    sim.Signal(SIGCONT);
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
}

// A simulator played by the test on a pseudo-terminal of its own: it serves the port and answers
// the host's messages only when told to, as a stopped one does not.
class HeldSimulator {
  public:
    HeldSimulator() {
        struct stat st {};
        ::fstat(pty.Slave(), &st);
        entry = std::make_unique<side::Entry>(st.st_rdev);
    }
    ~HeldSimulator() {
        if (host >= 0) ::close(host);
    }
    // Takes the host's connection and says the port is served.
    bool Accept() {
        pollfd p{entry->Listener(), POLLIN, 0};
        if (::poll(&p, 1, 10'000) != 1) return false;
        host = ::accept4(entry->Listener(), nullptr, nullptr, SOCK_CLOEXEC);
        return host >= 0 && ::send(host, "on\n", 3, MSG_NOSIGNAL) == 3;
    }
    // The host's next message, without its LF; empty when none came.
    std::string Next() {
        std::string line;
        for (char c = 0; c != '\n';) {
            pollfd p{host, POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1 || ::recv(host, &c, 1, 0) != 1) return {};
            if (c != '\n') line += c;
        }
        return line;
    }
    void Answer() { ::send(host, "ok\n", 3, MSG_NOSIGNAL); }

    test::PtyPair pty;
    std::unique_ptr<side::Entry> entry;
    int host = -1;
};

TEST(HostPreload, AThreadWaitingOnTheSimulatorHoldsUpNoOtherThread) {
    HeldSimulator sim;
    ASSERT_GE(sim.entry->Listener(), 0);
    SimProcess probe(BuiltSimulator(),
                     {"host", "--", ZQK_TERMIOS_PROBE, "--two-threads", sim.pty.SlavePath()});
    ASSERT_TRUE(sim.Accept());
    ASSERT_EQ(sim.Next(), "modem 0 1");
    // The first thread now waits for the answer; the other closes its own descriptor and reads
    // the port's lines and settings meanwhile.
    sim.pty.Host().Write("go\n");
    EXPECT_EQ(probe.NextLine(), "other thread: carried on while the first waited");
    sim.Answer();
    EXPECT_EQ(probe.NextLine(), "first thread: clearing RTS returned 0");
    EXPECT_EQ(sim.Next(), "closed");
    sim.Answer();
    EXPECT_EQ(probe.Wait(), 0) << probe.Stderr();
}

TEST_F(HostPrograms, SttySetsTheInstrumentsLineAndReadsItBack) {
    SimProcess stty(
        BuiltSimulator(),
        {"host", "--", "sh", "-c",
         "stty -F \"$0\" 9600 cs7 parenb -parodd cstopb crtscts && stty -F \"$0\" speed", link});
    EXPECT_EQ(stty.NextLine(), "9600");
    EXPECT_EQ(stty.Wait(), 0) << stty.Stderr();
    EXPECT_TRUE(SeenOrComes("# host 9600 7E2 rtscts"));
}

TEST(HostCommand, ASimulatorStartedUnderItServesAsEverWhateverItsName) {
    TempDir dir;
    // A copy under another name, as a host's test suite may keep one.
    const std::string renamed = dir / "instrument-under-test";
    std::filesystem::copy_file(BuiltSimulator(), renamed);
    for (const std::string& program : std::vector<std::string>{BuiltSimulator(), renamed}) {
        SCOPED_TRACE(program);
        const std::string link = dir / "zqk";
        // As a host's test suite run through `host` starts its simulator.
        SimProcess sim(BuiltSimulator(), {"host", "--", program, "--headless", "--pty", link});
        ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
        {
            HostEnd host(link);
            host.Write("n\n");
            EXPECT_EQ(host.ReadLine(), kIdentity + "\r\n");
        }
        ASSERT_TRUE(sim.WaitFor("# host detached"));
        SimProcess reopen(BuiltSimulator(),
                          {"host", "--", ZQK_TERMIOS_PROBE, "--reopen", "20", link});
        EXPECT_EQ(reopen.NextLine(),
                  "reopens: 0 refused, 0 found other settings than the last left");
        SimProcess probe(BuiltSimulator(), {"host", "--", ZQK_TERMIOS_PROBE, link});
        EXPECT_EQ(probe.NextLine(), "settings: all read back");
        EXPECT_EQ(probe.NextLine(), "modem: rts=0 dtr=1 cts=1 dsr=1 cd=1");
        EXPECT_EQ(probe.Wait(), 0);
        sim.Signal(SIGTERM);
        ASSERT_EQ(sim.Wait(), 0);
        EXPECT_EQ(
            std::count_if(sim.Lines.begin(), sim.Lines.end(),
                          [](const std::string& line) { return line.starts_with("# host 9"); }),
            1)
            << "the simulator's own settings are no host's";
    }
}

// The bytes of text as a reader at 8N1 gets them from a sender at 7E2: the parity bit as bit 7.
std::string WithEvenParityBit(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        const int ones = __builtin_popcount(c);
        out += static_cast<char>(c | (ones % 2 ? 0x80 : 0));
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
}

// Programs the system runs without the host library: `host` says so first, naming the program
// and the reason, and runs it all the same.
TEST(HostCommand, AProgramTheLibraryCannotReachIsNamedWithTheReasonBeforeItRuns) {
    TempDir dir;
    struct Case {
        std::string program;
        std::string reason;
    };
    std::vector<Case> cases = {{ZQK_STATIC_PROBE, "is statically linked"}};
    // Set-user-ID to another user: only one who may give a file away can make it, and only
    // where the bit counts.
    const std::string setId = dir / "set-id-probe";
    std::filesystem::copy_file(ZQK_TERMIOS_PROBE, setId);
    struct statvfs mount {};
    if (::statvfs(setId.c_str(), &mount) == 0 && !(mount.f_flag & ST_NOSUID) &&
        ::chown(setId.c_str(), getuid() + 1, getegid()) == 0 &&
        ::chmod(setId.c_str(), 04755) == 0) {
        cases.push_back({setId, "is set-user-ID"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        SimProcess probe(BuiltSimulator(), {"host", "--", c.program, "/dev/null"});
        probe.Wait();
        EXPECT_TRUE(probe.Stderr().starts_with("zqk3907-sim: host: " + c.program + " " + c.reason +
                                               ", so the system runs it without the host library"))
            << probe.Stderr();
    }
    // A program the library reaches gets no such word.
    SimProcess probe(BuiltSimulator(), {"host", "--", ZQK_TERMIOS_PROBE, "/dev/null"});
    probe.Wait();
    EXPECT_EQ(probe.Stderr().find("zqk3907-sim: host:"), std::string::npos) << probe.Stderr();
}

TEST(HostLine, ADifferentlySetHostGetsWhatItsUartWouldMakeOfTheBytesAndHearsItOnce) {
    const std::string reply = kIdentity + "\r\n";
    const std::string mismatch =
        "! the host's line is 9600 baud 8N1 without RTS/CTS; the instrument's is 9600 7E2 RTS/CTS";
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string received;
    } cases[] = {
        {"the instrument's frames, read at 8N1", {}, WithEvenParityBit(reply)},
        {"--lenient-line: untouched", {"--lenient-line"}, reply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir / "zqk";
        std::vector<std::string> args = {"--headless", "--pty", link};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SimProcess sim(args);
        ASSERT_TRUE(sim.WaitFor("# open ")) << sim.Stderr();
        SimProcess host(BuiltSimulator(), {"host", "--", kPython, "-c", R"py(
import sys, serial
s = serial.Serial(sys.argv[1], 9600, timeout=10)
for i in range(2):
    s.write(b'n\n')
    print(s.readline().hex(), flush=True)
)py",
                                           link});
        EXPECT_EQ(host.NextLine(), Hex(c.received));
        EXPECT_EQ(host.NextLine(), Hex(c.received));
        EXPECT_EQ(host.Wait(), 0) << host.Stderr();
        sim.Signal(SIGTERM);
        ASSERT_EQ(sim.Wait(), 0);
        EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), mismatch), 1);
        EXPECT_EQ(std::count(sim.Lines.begin(), sim.Lines.end(), "< n"), 2)
            << "the 8N1 host's own bytes read as the instrument reads them";
    }
}

// Opens path as a program without the administrator's privilege does, even when the test runs
// as root; returns 0 or the errno.
int OpenAsAnotherProgram(const std::string& path) {
    pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        syscall(SYS_capget, &header, caps);
        caps[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        syscall(SYS_capset, &header, caps);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HostPrograms, WithoutHostASecondProgramIsRefusedWhileOneHasThePort) {
    {
        HostEnd first(link);
        ASSERT_TRUE(sim.WaitFor("# host attached"));
        EXPECT_EQ(OpenAsAnotherProgram(link), EBUSY);
        first.Write("n\n");
        EXPECT_EQ(first.ReadLine(), kIdentity + "\r\n") << "the first keeps its line";
    }
    ASSERT_TRUE(sim.WaitFor("# host detached"));
    EXPECT_EQ(OpenAsAnotherProgram(link), 0) << "free again once it has gone";
}

TEST_F(HostPrograms, WithoutHostTheNextFindsTheSettingsTheLastLeftAndNoneOfItsReplies) {
    {
        HostEnd leaving(link);
        // A reply to a host that has gone, and settings of its own.
        leaving.Write("n\n");
        termios tio{};
        ASSERT_EQ(tcgetattr(leaving.fd(), &tio), 0);
        cfsetspeed(&tio, B1200);
        tio.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(leaving.fd(), TCSANOW, &tio), 0);
    }
    ASSERT_TRUE(SeenOrComes("> " + kIdentity));
    ASSERT_TRUE(SeenOrComes("# host detached"));

    HostEnd next(::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(next.fd(), 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(next.fd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B1200) << "the port's, as on a serial port";
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    cfmakeraw(&tio);
    ASSERT_EQ(tcsetattr(next.fd(), TCSANOW, &tio), 0);
    next.Write("L\n");
    EXPECT_EQ(next.ReadLine(), "0\r\n") << "its first reply is its own";
}

TEST_F(HostPrograms, SettingsBelongToThePortAcrossClosesAndProgramsThroughHost) {
    const std::string set = "9600 cs7 parenb -parodd cstopb crtscts raw -echo";
    // Read back by the same shell through a new open, and by another program on the open port.
    SimProcess shell(
        BuiltSimulator(),
        {"host", "--", "bash", "-c",
         "stty -F \"$0\" " + set +
             " && exec 3<>\"$0\" && stty -a <&3 | tr ' ;' '\\n\\n' | grep -E "
             "'^-?(cs[5-8]|parenb|parodd|cstopb|crtscts)$' | tr '\\n' ' ' && echo && "
             "stty 19200 <&3 && sh -c 'stty -a' <&3 | grep -o -E 'speed [0-9]+|cs[5-8]' | "
             "tr '\\n' ' ' && echo",
         link});
    EXPECT_EQ(shell.NextLine(), "parenb -parodd cs7 cstopb crtscts ");
    EXPECT_EQ(shell.NextLine(), "speed 19200 cs7 ");
    EXPECT_EQ(shell.Wait(), 0) << shell.Stderr();
    // And by the next program that opens it and reads it as it is.
    auto host = Python(std::string(kOpenAsForTheInstrument) + kReadBack + R"py(
class Opened:
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
print(read_back(Opened), flush=True)
)py");
    EXPECT_EQ(host->NextLine(), "7E2 rtscts rts on");
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
}

}  // namespace
}  // namespace zqk
