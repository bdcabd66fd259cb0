// Loaded into a host program by `zqk3907-sim host`: on the simulator's pseudo-terminals the host
// gets a serial port's behaviour. Every setting a UART takes is accepted and read back as set
// (a pseudo-terminal itself runs 8 bits without parity), the modem lines exist and follow the
// simulator, and the host's settings and lines reach the simulator. Every other descriptor is
// left to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "side_channel.hpp"

namespace {

using zqk::side::LineSettings;

// The kernel's own records behind TCGETS and TCGETS2, which differ from the C library's.
constexpr int kKernelNccs = 19;
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelNccs];
};
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[kKernelNccs];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kGets2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long kSets2 = _IOW('T', 0x2B, KernelTermios2);
constexpr unsigned long kSetsW2 = _IOW('T', 0x2C, KernelTermios2);
constexpr unsigned long kSetsF2 = _IOW('T', 0x2D, KernelTermios2);
constexpr tcflag_t kBother = 0010000;
constexpr int kInputSpeedShift = 16;

// What a pseudo-terminal would drop or force; kept here instead.
constexpr tcflag_t kKeptCflag =
    CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CBAUDEX | CIBAUD;
constexpr tcflag_t kPtyRefuses = CSIZE | PARENB | PARODD | CMSPAR;

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using IoctlFn = int (*)(int, unsigned long, ...);
using GetAttrFn = int (*)(int, termios*);
using SetAttrFn = int (*)(int, int, const termios*);
using IntFn = int (*)(int);
using Int2Fn = int (*)(int, int);
using CloseRangeFn = int (*)(unsigned, unsigned, int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);

struct Real {
    IoctlFn ioctl = Next<IoctlFn>("ioctl");
    GetAttrFn tcgetattr = Next<GetAttrFn>("tcgetattr");
    SetAttrFn tcsetattr = Next<SetAttrFn>("tcsetattr");
    Int2Fn tcflush = Next<Int2Fn>("tcflush");
    IntFn tcdrain = Next<IntFn>("tcdrain");
    Int2Fn tcsendbreak = Next<Int2Fn>("tcsendbreak");
    IntFn close = Next<IntFn>("close");
    CloseRangeFn close_range = Next<CloseRangeFn>("close_range");
    IntFn dup = Next<IntFn>("dup");
    Dup2Fn dup2 = Next<Dup2Fn>("dup2");
    Dup3Fn dup3 = Next<Dup3Fn>("dup3");
};

Real& R() {
    static Real real;
    return real;
}

unsigned BaudOf(speed_t code) {
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B0, 0},
                 {B50, 50},
                 {B75, 75},
                 {B110, 110},
                 {B134, 134},
                 {B150, 150},
                 {B200, 200},
                 {B300, 300},
                 {B600, 600},
                 {B1200, 1200},
                 {B1800, 1800},
                 {B2400, 2400},
                 {B4800, 4800},
                 {B9600, 9600},
                 {B19200, 19200},
                 {B38400, 38400},
                 {B57600, 57600},
                 {B115200, 115200},
                 {B230400, 230400},
                 {B460800, 460800},
                 {B500000, 500000},
                 {B576000, 576000},
                 {B921600, 921600},
                 {B1000000, 1000000},
                 {B1152000, 1152000},
                 {B1500000, 1500000},
                 {B2000000, 2000000},
                 {B2500000, 2500000},
                 {B3000000, 3000000},
                 {B3500000, 3500000},
                 {B4000000, 4000000}};
    for (const auto& row : table)
        if (row.code == code) return row.baud;
    return 0;
}

// One of the simulator's ports, as this program has it open through any of its descriptors:
// settings and modem lines belong to the port, as on a real line.
struct Port {
    // The side channel, and the socket's identity: a number the program closed behind our back
    // and reused is never touched as ours.
    int socket = -1;
    dev_t socketDev = 0;
    ino_t socketInode = 0;
    // Whether the simulator serves the port now (its lines on), as it last said.
    bool served = false;
    std::string heard;
    // A thread talks with the simulator, letting the lock go while it waits for the answer: the
    // others read what is known meanwhile and wait their turn to talk.
    bool talking = false;
    // Being reached for the first time: not yet known to be one of the simulator's ports.
    bool pending = false;
    // After a wait that went unanswered (a stopped simulator), no new one before this.
    std::chrono::steady_clock::time_point quietUntil{};
    // The settings as the host set them; valid once it has.
    bool set = false;
    tcflag_t cflag = 0;
    tcflag_t iflag = 0;
    unsigned ibaud = 0, obaud = 0;
    // The input speed's code as the C library's record holds it.
    speed_t ispeed = 0;
    bool rts = true, dtr = true;
    bool modemSet = false;
    // The port's settings as the simulator keeps them, set by a host before.
    std::optional<LineSettings> told;
    // The device the program's descriptors are on, and the path hosts open, as it said.
    dev_t device = 0;
    std::string path;
    // Once its simulator has gone: the master end of a pseudo-terminal of our own that stands
    // in for the port (a port whose instrument is off), and its slave's device.
    bool gone = false;
    int standInMaster = -1;
    dev_t standIn = 0;

    LineSettings Line() const {
        LineSettings line;
        line.baud = obaud;
        switch (cflag & CSIZE) {
            case CS5:
                line.dataBits = 5;
                break;
            case CS6:
                line.dataBits = 6;
                break;
            case CS7:
                line.dataBits = 7;
                break;
            default:
                line.dataBits = 8;
                break;
        }
        if (cflag & PARENB) {
            line.parity =
                (cflag & CMSPAR) ? ((cflag & PARODD) ? 'M' : 'S') : ((cflag & PARODD) ? 'O' : 'E');
        }
        line.stopBits = (cflag & CSTOPB) ? 2 : 1;
        line.rtscts = (cflag & CRTSCTS) != 0;
        line.xonxoff = (iflag & (IXON | IXOFF)) != 0;
        return line;
    }
};

struct State {
    // Held only while the records are read or changed, never across a wait.
    std::mutex mu;
    // A talk with a simulator ended, or a port's first reaching did.
    std::condition_variable talked;
    std::map<dev_t, std::shared_ptr<Port>> ports;
    // The program's descriptors known to be open on one of the ports.
    std::map<int, dev_t> fds;
    // Ports whose simulator did not answer, left alone until then.
    std::map<dev_t, std::chrono::steady_clock::time_point> quiet;
    // Devices named by `host --port`, taken as the simulator's even when none announces them.
    std::vector<std::string> named;
    bool inert = false;
    // The devices of the pseudo-terminals standing in for ports, and the ports'.
    std::map<dev_t, dev_t> standIns;
    // Wakes the thread that keeps the stand-ins; -1 until it runs.
    int keeperWake = -1;
    int keeperRead = -1;
    // The process the records are of. A child made by vfork shares them with its parent, which
    // it must leave alone: there the hooks pass every call straight on.
    pid_t owner = 0;
};

State& S() {
    static State* state = new State;  // never destroyed: hosts call in while exiting
    return *state;
}

// True where the hooks keep out: in the simulator itself, and in a vfork child.
bool Bypassed() {
    const State& state = S();
    return state.inert || getpid() != state.owner;
}

// Set while this thread holds the lock: the library's own calls to close() come back through
// the one it exports, and must not take the lock again.
thread_local bool tInside = false;

class Hold {
  public:
    Hold() : lock_(S().mu) { tInside = true; }
    ~Hold() { tInside = false; }
    // Lets the lock go for a wait, and takes it again.
    void Unlock() {
        tInside = false;
        lock_.unlock();
    }
    void Lock() {
        lock_.lock();
        tInside = true;
    }
    std::unique_lock<std::mutex>& Held() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// The simulator's programs say so with a symbol of their own, whatever they are called.
bool IsSimulatorItself() {
    return dlsym(RTLD_DEFAULT, "zqk3907_serves_ports") != nullptr;
}

// Only the forking thread lives on in a child: no talk of another thread's is under way there,
// and nobody waits.
void AfterForkInChild() {
    State& state = S();
    state.owner = getpid();
    // The keeper is the parent's: a child that reaches a simulator starts its own.
    if (state.keeperWake >= 0) {
        R().close(state.keeperWake);
        R().close(state.keeperRead);
        state.keeperWake = state.keeperRead = -1;
    }
    for (auto it = state.ports.begin(); it != state.ports.end();) {
        it->second->talking = false;
        it = it->second->pending ? state.ports.erase(it) : std::next(it);
    }
    new (&state.talked) std::condition_variable;
    state.mu.unlock();
}

__attribute__((constructor)) void Start() {
    State& state = S();
    R();
    state.owner = getpid();
    // A child forked while another thread holds the lock would wait on it for ever.
    pthread_atfork([] { S().mu.lock(); }, [] { S().mu.unlock(); }, AfterForkInChild);
    // The simulator serves the ports; it must see them as they are.
    state.inert = IsSimulatorItself();
    if (const char* named = getenv("ZQK3907_HOST_PORTS")) {
        std::string list = named;
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) state.named.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
}

// A program that ends closes its ports with it.
__attribute__((destructor)) void End() {
    State& state = S();
    if (state.inert || getpid() != state.owner || !state.mu.try_lock()) return;
    for (const auto& [fd, device] : state.fds) R().ioctl(fd, TIOCNXCL);
    state.mu.unlock();
}

// The pseudo-terminal slaves' device numbers (Unix 98).
constexpr unsigned kPtyMajorFirst = 136;
constexpr unsigned kPtyMajorLast = 143;

// How long the simulator may take to answer, and how long a silent one is left alone.
constexpr int kAnswerMs = 500;
constexpr auto kQuietAfterSilence = std::chrono::seconds(2);
// How long a thread waits its turn to talk, or for another's first reaching of a port: past the
// longest talk with a simulator that answers late or not at all.
constexpr auto kTurnLimit = std::chrono::milliseconds(4 * kAnswerMs);

// The turn to talk with port's simulator, waited for with the lock let go; not had when another
// thread's talk outlasts kTurnLimit.
class Turn {
  public:
    Turn(Hold& hold, Port& port) : port_(port) {
        had_ = S().talked.wait_for(hold.Held(), kTurnLimit, [&] { return !port.talking; });
        if (had_) port.talking = true;
    }
    ~Turn() {
        if (!had_) return;
        port_.talking = false;
        S().talked.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return had_; }

  private:
    Port& port_;
    bool had_ = false;
};

// True while port.socket is still the socket we made.
bool Ours(Port& port) {
    if (port.socket < 0) return false;
    struct stat st {};
    if (fstat(port.socket, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == port.socketDev &&
        st.st_ino == port.socketInode) {
        return true;
    }
    port.socket = -1;  // the program's now: never closed or written by us
    return false;
}

void Drop(Port& port) {
    if (Ours(port)) R().close(port.socket);
    port.socket = -1;
    port.served = false;
    port.heard.clear();
}

// The program's descriptors on device.
std::vector<int> DescriptorsOn(dev_t device) {
    std::vector<int> on;
    for (const auto& [fd, itsDevice] : S().fds) {
        if (itsDevice == device) on.push_back(fd);
    }
    return on;
}

// Puts the descriptors of the program's on port.device on the pseudo-terminal fd opens, each
// keeping its close-on-exec; takes what port.device's were set to. False when it cannot.
bool PutOn(Port& port, int fd) {
    const std::vector<int> on = DescriptorsOn(port.device);
    if (on.empty()) return false;
    termios t{};
    if (R().tcgetattr(on.front(), &t) == 0) R().tcsetattr(fd, TCSANOW, &t);
    for (int each : on) {
        const int fdFlags = fcntl(each, F_GETFD);
        R().dup3(fd, each, fdFlags >= 0 && (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    }
    return true;
}

void WakeKeeper() {
    if (S().keeperWake >= 0) [[maybe_unused]]
        auto n = write(S().keeperWake, "x", 1);
}

// Its simulator has gone: a pseudo-terminal of our own takes the port's place under the
// program's descriptors, as a serial port stays when its instrument is switched off. Writes
// are taken and lost, reads wait their time-out, and the modem lines read off.
void StandIn(Port& port) {
    port.gone = true;
    if (port.standInMaster < 0) {
        const std::vector<int> on = DescriptorsOn(port.device);
        const int flags = on.empty() ? -1 : fcntl(on.front(), F_GETFL);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128];
        int slave = -1;
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
            ptsname_r(master, name, sizeof name) == 0) {
            slave =
                open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | (flags >= 0 ? flags & O_NONBLOCK : 0));
        }
        struct stat st {};
        if (slave >= 0 && fstat(slave, &st) == 0 && PutOn(port, slave)) {
            port.standInMaster = master;
            port.standIn = st.st_rdev;
            S().standIns[st.st_rdev] = port.device;
        } else if (master >= 0) {
            R().close(master);
        }
        if (slave >= 0) R().close(slave);
    }
    // Hung up: the simulator lets go of its pseudo-terminal once every host has.
    Drop(port);
    WakeKeeper();
}

// What Hear waits for: nothing (it reads what came), an answer, or news of the lines.
enum class Want { Nothing, Ok, News };

// Reads what the simulator said, waiting up to waitMs for what is wanted, with the lock let go
// (a wait needs the turn to talk). False when it hung up, or did not answer in time (it is then
// left alone for a while).
bool Hear(Port& port, int waitMs, Want want, Hold& hold) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        for (size_t end = port.heard.find('\n'); end != std::string::npos;
             end = port.heard.find('\n')) {
            const std::string line = port.heard.substr(0, end);
            port.heard.erase(0, end + 1);
            const bool news = line == zqk::side::kOn || line == zqk::side::kOff;
            if (news) port.served = line == zqk::side::kOn;
            if (LineSettings told; zqk::side::ParseLine(line, told)) port.told = told;
            if (line.rfind(std::string(zqk::side::kAt) + " ", 0) == 0) port.path = line.substr(3);
            if (line == zqk::side::kGone) {
                StandIn(port);
                return false;
            }
            if ((line == zqk::side::kOk && want == Want::Ok) || (news && want == Want::News)) {
                return true;
            }
        }
        const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                              deadline - std::chrono::steady_clock::now())
                                              .count());
        pollfd p{port.socket, POLLIN, 0};
        int ready = 0;
        if (left > 0) {
            hold.Unlock();
            ready = poll(&p, 1, left);
            const int err = errno;
            hold.Lock();
            // The program closed the socket meanwhile.
            if (!Ours(port)) {
                Drop(port);
                return false;
            }
            errno = err;
        } else {
            ready = poll(&p, 1, 0);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (want == Want::Nothing) return true;
            port.quietUntil = std::chrono::steady_clock::now() + kQuietAfterSilence;
            Drop(port);
            return false;
        }
        char buf[256];
        const ssize_t n = ready > 0 ? recv(port.socket, buf, sizeof buf, MSG_DONTWAIT) : -1;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || port.heard.size() > 256) {
            Drop(port);
            return false;
        }
        port.heard.append(buf, static_cast<size_t>(n));
    }
}

// Sends one message and waits a short while for its "ok"; on any failure the simulator is
// taken as gone. Needs the turn to talk.
bool Tell(Port& port, const std::string& message, Hold& hold) {
    if (!Ours(port)) return false;
    const ssize_t n =
        send(port.socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(message.size())) {
        Drop(port);
        return false;
    }
    return Hear(port, kAnswerMs, Want::Ok, hold);
}

// Tell, once it is this thread's turn.
bool Say(Port& port, const std::string& message, Hold& hold) {
    Turn turn(hold, port);
    return turn && Tell(port, message, hold);
}

void Keep();

// The thread that hears a simulator go while the program makes no call, keeps the stand-ins,
// and puts the ports back when a simulator serves their path again.
void StartKeeper() {
    State& state = S();
    if (state.keeperWake >= 0) return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before the thread can take the lock, which the caller holds.
    state.keeperRead = wake[0];
    state.keeperWake = wake[1];
    try {
        std::thread(Keep).detach();
    } catch (...) {
        R().close(wake[0]);
        R().close(wake[1]);
        state.keeperRead = state.keeperWake = -1;
    }
}

// Reaches the simulator that serves the port, when one does; it then learns where the host is.
// Needs the turn to talk.
void Connect(Port& port, dev_t device, Hold& hold) {
    if (std::chrono::steady_clock::now() < port.quietUntil) return;
    std::string why;
    int dir = zqk::side::OpenDirectory(false, why);
    if (dir < 0) return;
    port.socket = zqk::side::Connect(dir, device);
    R().close(dir);
    struct stat st {};
    if (port.socket < 0 || fstat(port.socket, &st) < 0) {
        port.socket = -1;
        return;
    }
    port.socketDev = st.st_dev;
    port.socketInode = st.st_ino;
    StartKeeper();
    // It says first whether it serves the port. The lines and settings are told only when this
    // program set them: another program's may hold them.
    if (!Hear(port, kAnswerMs, Want::News, hold) || !Hear(port, 0, Want::Nothing, hold)) return;
    if (port.modemSet && !Tell(port, zqk::side::ModemMessage(port.rts, port.dtr), hold)) return;
    if (port.set) Tell(port, zqk::side::LineMessage(port.Line()), hold);
}

// True while a simulator answers for the port. While another thread talks with it, what is
// known stands.
bool Reached(Port& port, dev_t device, Hold& hold) {
    if (port.talking) return port.socket >= 0;
    // The keeper finds the next simulator.
    if (port.gone) return false;
    // Anything it said meanwhile is news of its lines, or its going.
    if (Ours(port)) Hear(port, 0, Want::Nothing, hold);
    if (!Ours(port)) {
        Turn turn(hold, port);
        if (turn && !Ours(port)) Connect(port, device, hold);
    }
    return port.socket >= 0;
}

bool Named(dev_t device) {
    for (const std::string& path : S().named) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return true;
    }
    return false;
}

// Takes the port's settings that a host set before, as the simulator keeps them, for the ones
// a pseudo-terminal cannot hold; the rest are the system's own.
void Adopt(Port& port, int fd) {
    termios t{};
    if (R().tcgetattr(fd, &t) != 0) return;
    const LineSettings& line = *port.told;
    tcflag_t cflag = (t.c_cflag & (CBAUD | CBAUDEX | CIBAUD)) | (line.dataBits == 5   ? CS5
                                                                 : line.dataBits == 6 ? CS6
                                                                 : line.dataBits == 7 ? CS7
                                                                                      : CS8);
    if (line.parity != 'N') cflag |= PARENB;
    if (line.parity == 'O' || line.parity == 'M') cflag |= PARODD;
    if (line.parity == 'M' || line.parity == 'S') cflag |= CMSPAR;
    if (line.stopBits == 2) cflag |= CSTOPB;
    if (line.rtscts) cflag |= CRTSCTS;
    port.set = true;
    port.cflag = cflag;
    port.iflag = t.c_iflag;
    port.ibaud = port.obaud = line.baud;
    port.ispeed = cfgetispeed(&t);
}

// The simulator's port open on fd, or null for any other descriptor. Called under the lock.
std::shared_ptr<Port> Find(int fd, Hold& hold) {
    State& state = S();
    if (state.inert) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) {
        state.fds.erase(fd);
        return nullptr;
    }
    const auto standIn = state.standIns.find(st.st_rdev);
    const dev_t device = standIn != state.standIns.end() ? standIn->second : st.st_rdev;
    // Known already, through this descriptor or another: it stays the port, served or not.
    // Another thread's first reaching of it answers for this one too.
    for (auto it = state.ports.find(device); it != state.ports.end();
         it = state.ports.find(device)) {
        const std::shared_ptr<Port> known = it->second;
        if (!known->pending) {
            state.fds[fd] = device;
            return known;
        }
        if (!state.talked.wait_for(hold.Held(), kTurnLimit, [&] { return !known->pending; }))
            return nullptr;
    }
    // A simulator that answers serves it; an entry left by one that was killed does not count,
    // nor, for a while, one that did not answer.
    auto found = std::make_shared<Port>();
    if (auto quiet = state.quiet.find(device); quiet != state.quiet.end()) {
        found->quietUntil = quiet->second;
        state.quiet.erase(quiet);
    }
    found->pending = true;
    found->device = device;
    state.ports[device] = found;
    const bool reached = Reached(*found, device, hold);
    found->pending = false;
    state.talked.notify_all();
    if (!reached && !Named(device)) {
        if (auto it = state.ports.find(device); it != state.ports.end() && it->second == found)
            state.ports.erase(it);
        if (found->quietUntil > std::chrono::steady_clock::now()) {
            state.quiet[device] = found->quietUntil;
        }
        return nullptr;
    }
    state.fds[fd] = device;
    if (!found->set && found->told) Adopt(*found, fd);
    return found;
}

// True while a descriptor of the program's is known to be open on device.
bool InUse(dev_t device) {
    for (const auto& [fd, itsDevice] : S().fds) {
        if (itsDevice == device) return true;
    }
    return false;
}

// The descriptor fd of the program's is closed: when it was the last on its port here, the
// simulator hears of it and makes the port fresh for the next host before this returns.
void Closed(int fd, Hold& hold) {
    State& state = S();
    auto it = state.fds.find(fd);
    if (it == state.fds.end()) return;
    const dev_t device = it->second;
    state.fds.erase(it);
    if (InUse(device)) return;
    auto found = state.ports.find(device);
    if (found == state.ports.end()) return;
    const std::shared_ptr<Port> port = found->second;
    {
        Turn turn(hold, *port);
        // Another thread may have opened it again while this one waited.
        if (InUse(device)) return;
        if (turn) Tell(*port, zqk::side::kClosedMessage, hold);
        Drop(*port);
    }
    if (auto again = state.ports.find(device);
        again != state.ports.end() && again->second == port && !InUse(device)) {
        if (port->standInMaster >= 0) {
            R().close(port->standInMaster);
            state.standIns.erase(port->standIn);
        }
        state.ports.erase(again);
    }
}

// Before the program's last descriptor of a port closes: the port is nobody's to keep to
// itself from then on, as a serial port is not once closed, whenever the simulator notices.
void Releasing(int fd) {
    State& state = S();
    auto it = state.fds.find(fd);
    if (it == state.fds.end()) return;
    const dev_t device = it->second;
    if (std::count_if(state.fds.begin(), state.fds.end(),
                      [&](const auto& entry) { return entry.second == device; }) == 1) {
        R().ioctl(fd, TIOCNXCL);
    }
}

// Whether fd is on one of the ports; a pseudo-terminal the program has only read and written
// is looked up now.
bool Known(int fd, Hold& hold) {
    if (S().fds.count(fd) != 0) return true;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtyMajorFirst &&
           major(st.st_rdev) <= kPtyMajorLast && Find(fd, hold) != nullptr;
}

// The program closes fd itself: one of our sockets with that number is the program's to close.
void ForgetSocket(int fd) {
    for (auto& [device, port] : S().ports) {
        if (port->socket == fd) port->socket = -1;
    }
}

// The lines the host reads: its own RTS and DTR, and the simulator's RTS as CTS and its DTR as
// DSR and CD, on while it serves the port.
int ModemBits(Port& port, dev_t device, Hold& hold) {
    int bits = (port.rts ? TIOCM_RTS : 0) | (port.dtr ? TIOCM_DTR : 0);
    if (Reached(port, device, hold) && port.served) bits |= TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    return bits;
}

void SetModem(Port& port, dev_t device, bool rts, bool dtr, Hold& hold) {
    port.modemSet = true;
    port.rts = rts;
    port.dtr = dtr;
    if (Reached(port, device, hold)) Say(port, zqk::side::ModemMessage(rts, dtr), hold);
}

void Remember(Port& port, dev_t device, tcflag_t cflag, tcflag_t iflag, unsigned ibaud,
              unsigned obaud, Hold& hold) {
    const bool known = port.set;
    const LineSettings before = port.Line();
    port.set = true;
    port.cflag = cflag & kKeptCflag;
    port.iflag = iflag;
    port.ibaud = ibaud;
    port.obaud = obaud;
    if ((!known || !(before == port.Line())) && Reached(port, device, hold)) {
        Say(port, zqk::side::LineMessage(port.Line()), hold);
    }
}

tcflag_t PtyCflag(tcflag_t cflag) {
    return (cflag & ~kPtyRefuses) | CS8;
}

template <typename T>
void Overlay(const Port& port, T& t) {
    if (port.set) t.c_cflag = (t.c_cflag & ~kKeptCflag) | port.cflag;
}

// Sets the kernel's record through the real call with what a pseudo-terminal takes.
template <typename T>
int SetKernel(int fd, unsigned long request, const T* wanted) {
    T adjusted = *wanted;
    adjusted.c_cflag = PtyCflag(adjusted.c_cflag);
    return R().ioctl(fd, request, &adjusted);
}

int IoctlOnPort(Port& port, int fd, unsigned long request, void* arg, bool& handled, Hold& hold) {
    handled = true;
    const dev_t device = S().fds[fd];
    switch (request) {
        case TCGETS: {
            int rc = R().ioctl(fd, request, arg);
            if (rc == 0) Overlay(port, *static_cast<KernelTermios*>(arg));
            return rc;
        }
        case TCSETS:
        case TCSETSW:
        case TCSETSF: {
            const auto* t = static_cast<const KernelTermios*>(arg);
            int rc = SetKernel(fd, request, t);
            if (rc == 0) {
                const speed_t out = t->c_cflag & (CBAUD | CBAUDEX);
                const speed_t in = (t->c_cflag & CIBAUD) >> kInputSpeedShift;
                Remember(port, device, t->c_cflag, t->c_iflag, BaudOf(in ? in : out), BaudOf(out),
                         hold);
                port.ispeed = in ? in : out;
            }
            return rc;
        }
        default:
            break;
    }
    if (request == kGets2) {
        int rc = R().ioctl(fd, request, arg);
        if (rc == 0 && port.set) {
            auto* t = static_cast<KernelTermios2*>(arg);
            Overlay(port, *t);
            t->c_ispeed = port.ibaud;
            t->c_ospeed = port.obaud;
        }
        return rc;
    }
    if (request == kSets2 || request == kSetsW2 || request == kSetsF2) {
        const auto* t = static_cast<const KernelTermios2*>(arg);
        int rc = SetKernel(fd, request, t);
        if (rc == 0) {
            const speed_t out = t->c_cflag & (CBAUD | CBAUDEX);
            const speed_t in = (t->c_cflag & CIBAUD) >> kInputSpeedShift;
            const unsigned obaud = out == kBother ? t->c_ospeed : BaudOf(out);
            const unsigned ibaud = in == kBother ? t->c_ispeed : in ? BaudOf(in) : obaud;
            Remember(port, device, t->c_cflag, t->c_iflag, ibaud, obaud, hold);
            port.ispeed = in ? in : out;
        }
        return rc;
    }
    int* bits = static_cast<int*>(arg);
    switch (request) {
        case TIOCMGET:
            *bits = ModemBits(port, device, hold);
            return 0;
        case TIOCMSET:
            SetModem(port, device, *bits & TIOCM_RTS, *bits & TIOCM_DTR, hold);
            return 0;
        case TIOCMBIS:
            SetModem(port, device, port.rts || (*bits & TIOCM_RTS), port.dtr || (*bits & TIOCM_DTR),
                     hold);
            return 0;
        case TIOCMBIC:
            SetModem(port, device, port.rts && !(*bits & TIOCM_RTS),
                     port.dtr && !(*bits & TIOCM_DTR), hold);
            return 0;
        case TIOCEXCL:
        case TIOCNXCL:
            R().ioctl(fd, request);
            return 0;
        case TCSBRK:
        case TCSBRKP:
        case TIOCSBRK:
        case TIOCCBRK:
            return 0;
        default:
            handled = false;
            return 0;
    }
}

// Waits for a change of the lines in mask, as a serial port does. The lines change when the
// simulator comes, goes, or starts or stops serving; the host's own never wait.
int WaitForModemChange(int fd, int mask) {
    Hold hold;
    std::shared_ptr<Port> port = Find(fd, hold);
    if (port == nullptr) return -2;
    const int before = ModemBits(*port, S().fds[fd], hold);
    for (;;) {
        int watch = Ours(*port) ? fcntl(port->socket, F_DUPFD_CLOEXEC, 0) : -1;
        hold.Unlock();
        // A signal ends the wait, as it ends the kernel's.
        bool interrupted = false;
        if (watch >= 0) {
            pollfd p{watch, POLLIN | POLLRDHUP, 0};
            interrupted = poll(&p, 1, -1) < 0 && errno == EINTR;
            R().close(watch);
        } else {
            interrupted = usleep(100 * 1000) < 0 && errno == EINTR;
        }
        if (interrupted) {
            hold.Lock();
            return errno = EINTR, -1;
        }
        hold.Lock();
        port = Find(fd, hold);
        if (port == nullptr) return errno = EIO, -1;
        if ((ModemBits(*port, S().fds[fd], hold) ^ before) & mask) return 0;
    }
}

bool Interesting(unsigned long request) {
    switch (request) {
        case TCGETS:
        case TCSETS:
        case TCSETSW:
        case TCSETSF:
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
        case TIOCMIWAIT:
        case TIOCEXCL:
        case TIOCNXCL:
        case TCSBRK:
        case TCSBRKP:
        case TIOCSBRK:
        case TIOCCBRK:
            return true;
        default:
            return request == kGets2 || request == kSets2 || request == kSetsW2 ||
                   request == kSetsF2;
    }
}

// How often the path of a port whose simulator has gone is looked at, for the next one.
constexpr int kLookAgainMs = 100;

// A simulator serves the port's path again: the program's descriptors go back onto it, with
// the settings they had, without the program reopening it. Needs the lock.
void Return(const std::shared_ptr<Port>& port, Hold& hold) {
    State& state = S();
    struct stat st {};
    if (port->path.empty() || stat(port->path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
    Turn turn(hold, *port);
    if (!turn || port->standInMaster < 0) return;
    port->quietUntil = {};
    Connect(*port, st.st_rdev, hold);
    const std::vector<int> on = DescriptorsOn(port->device);
    const int flags = on.empty() ? -1 : fcntl(on.front(), F_GETFL);
    const int fd = Ours(*port) ? open(port->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC |
                                                              (flags >= 0 ? flags & O_NONBLOCK : 0))
                               : -1;
    struct stat opened {};
    if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_rdev != st.st_rdev || !PutOn(*port, fd)) {
        if (fd >= 0) R().close(fd);
        Drop(*port);
        return;
    }
    R().close(fd);
    R().close(port->standInMaster);
    state.standIns.erase(port->standIn);
    port->standInMaster = -1;
    port->gone = false;
    for (int each : on) state.fds[each] = st.st_rdev;
    state.ports.erase(port->device);
    port->device = st.st_rdev;
    state.ports[st.st_rdev] = port;
}

void Keep() {
    State& state = S();
    for (;;) {
        std::vector<pollfd> fds;
        bool standing = false;
        {
            Hold hold;
            fds.push_back({state.keeperRead, POLLIN, 0});
            for (auto& [device, port] : state.ports) {
                if (Ours(*port)) fds.push_back({port->socket, POLLIN, 0});
                if (port->standInMaster >= 0) {
                    fds.push_back({port->standInMaster, POLLIN, 0});
                    standing = true;
                }
            }
        }
        poll(fds.data(), fds.size(), standing ? kLookAgainMs : -1);
        Hold hold;
        char buf[4096];
        while (read(state.keeperRead, buf, sizeof buf) > 0) {
        }
        std::vector<std::shared_ptr<Port>> ports;
        for (auto& [device, port] : state.ports) ports.push_back(port);
        for (const std::shared_ptr<Port>& port : ports) {
            if (port->standInMaster >= 0) {
                // What the program writes to a port whose instrument is off goes nowhere.
                while (read(port->standInMaster, buf, sizeof buf) > 0) {
                }
                Return(port, hold);
            } else if (!port->talking && !port->pending && Ours(*port)) {
                Hear(*port, 0, Want::Nothing, hold);
            }
        }
    }
}

}  // namespace

#define ZQK_EXPORT extern "C" __attribute__((visibility("default")))

ZQK_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Bypassed() || !Interesting(request)) return R().ioctl(fd, request, arg);
    if (request == TIOCMIWAIT) {
        int rc = WaitForModemChange(fd, static_cast<int>(reinterpret_cast<long>(arg)));
        if (rc != -2) return rc;
        return R().ioctl(fd, request, arg);
    }
    {
        Hold hold;
        if (std::shared_ptr<Port> port = Find(fd, hold)) {
            bool handled = false;
            int rc = IoctlOnPort(*port, fd, request, arg, handled, hold);
            if (handled) return rc;
        }
    }
    return R().ioctl(fd, request, arg);
}

ZQK_EXPORT int tcgetattr(int fd, termios* t) {
    int rc = R().tcgetattr(fd, t);
    if (rc != 0 || Bypassed()) return rc;
    Hold hold;
    if (std::shared_ptr<Port> port = Find(fd, hold); port && port->set) {
        Overlay(*port, *t);
        // Read back exactly as set: a program such as stty compares the whole record.
        t->c_ospeed = port->cflag & (CBAUD | CBAUDEX);
        t->c_ispeed = port->ispeed;
    }
    return rc;
}

ZQK_EXPORT int tcsetattr(int fd, int action, const termios* t) {
    if (Bypassed() || t == nullptr) return R().tcsetattr(fd, action, t);
    Hold hold;
    std::shared_ptr<Port> port = Find(fd, hold);
    if (port == nullptr) return R().tcsetattr(fd, action, t);
    termios adjusted = *t;
    adjusted.c_cflag = PtyCflag(adjusted.c_cflag);
    int rc = R().tcsetattr(fd, action, &adjusted);
    if (rc == 0) {
        const speed_t out = cfgetospeed(t);
        const speed_t in = cfgetispeed(t);
        // The input speed is the C library's own field; the flags stay as the program set them.
        const tcflag_t cflag = (t->c_cflag & ~(CBAUD | CBAUDEX)) | out;
        Remember(*port, S().fds[fd], cflag, t->c_iflag, BaudOf(in ? in : out), BaudOf(out), hold);
        port->ispeed = in;
    }
    return rc;
}

ZQK_EXPORT int tcflush(int fd, int queue) {
    int rc = R().tcflush(fd, queue);
    if (rc == 0 || Bypassed()) return rc;
    Hold hold;
    return Find(fd, hold) ? 0 : rc;
}

ZQK_EXPORT int tcdrain(int fd) {
    int rc = R().tcdrain(fd);
    if (rc == 0 || Bypassed()) return rc;
    Hold hold;
    return Find(fd, hold) ? 0 : rc;
}

ZQK_EXPORT int tcsendbreak(int fd, int duration) {
    if (!Bypassed()) {
        Hold hold;
        if (Find(fd, hold)) return 0;
    }
    return R().tcsendbreak(fd, duration);
}

ZQK_EXPORT int close(int fd) {
    if (tInside || Bypassed()) return R().close(fd);
    Hold hold;
    ForgetSocket(fd);
    // A port this program only read and wrote: its close is told too, so that the port is new
    // and free for the next open.
    Known(fd, hold);
    Releasing(fd);
    const int rc = R().close(fd);
    Closed(fd, hold);
    return rc;
}

// Closing a range of the program's descriptors leaves our sockets open: they are ours.
ZQK_EXPORT int close_range(unsigned first, unsigned last, int flags) {
    if (Bypassed()) return R().close_range(first, last, flags);
    Hold hold;
    std::vector<unsigned> kept;
    for (auto& [device, port] : S().ports) {
        if (Ours(*port)) kept.push_back(static_cast<unsigned>(port->socket));
    }
    std::sort(kept.begin(), kept.end());
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        for (auto& [fd, device] : S().fds) {
            if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) {
                R().ioctl(fd, TIOCNXCL);
            }
        }
    }
    int rc = 0;
    unsigned from = first;
    for (unsigned socket : kept) {
        if (socket < from || socket > last) continue;
        if (socket > from && R().close_range(from, socket - 1, flags) != 0) rc = -1;
        from = socket + 1;
    }
    if (from <= last && R().close_range(from, last, flags) != 0) rc = -1;
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        std::vector<int> gone;
        for (const auto& [fd, device] : S().fds) {
            if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last)
                gone.push_back(fd);
        }
        for (int fd : gone) Closed(fd, hold);
    }
    return rc;
}

ZQK_EXPORT void closefrom(int lowfd) {
    close_range(static_cast<unsigned>(std::max(lowfd, 0)), ~0u, 0);
}

// A descriptor made a copy of another is on the same port, or on none; one that a copy
// replaces is closed.
namespace {

void Copied(int from, int to, Hold& hold) {
    State& state = S();
    if (Known(from, hold)) {
        const dev_t device = state.fds[from];
        // Replaced first: a port's descriptor copied over another of the same port closes none.
        if (auto old = state.fds.find(to); old != state.fds.end() && old->second != device)
            Closed(to, hold);
        state.fds[to] = device;
        return;
    }
    Closed(to, hold);
}

}  // namespace

ZQK_EXPORT int dup(int fd) {
    const int rc = R().dup(fd);
    if (rc < 0 || Bypassed()) return rc;
    Hold hold;
    if (Known(fd, hold)) S().fds[rc] = S().fds[fd];
    return rc;
}

ZQK_EXPORT int dup2(int from, int to) {
    if (Bypassed() || tInside) return R().dup2(from, to);
    Hold hold;
    ForgetSocket(to);
    if (Known(to, hold) && !Known(from, hold)) Releasing(to);
    const int rc = R().dup2(from, to);
    if (rc >= 0 && from != to) Copied(from, to, hold);
    return rc;
}

ZQK_EXPORT int dup3(int from, int to, int flags) {
    if (Bypassed() || tInside) return R().dup3(from, to, flags);
    Hold hold;
    ForgetSocket(to);
    if (Known(to, hold) && !Known(from, hold)) Releasing(to);
    const int rc = R().dup3(from, to, flags);
    if (rc >= 0) Copied(from, to, hold);
    return rc;
}
