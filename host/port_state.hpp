// The preload's records: the simulator's ports as this program has them open, the program's
// descriptors on them, and the lock that guards both. The hooks keep out where they must.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "side_channel.hpp"

namespace zqk::host {

using zqk::side::LineSettings;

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

Real& R();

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

    // The settings as a UART would take them.
    LineSettings Line() const;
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

State& S();

// True where the hooks keep out: in the simulator itself, and in a vfork child.
bool Bypassed();

// Set while this thread holds the lock: the library's own calls to close() come back through
// the one it exports, and must not take the lock again.
extern thread_local bool tInside;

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

// The program's descriptors on device.
std::vector<int> DescriptorsOn(dev_t device);
// True while a descriptor of the program's is known to be open on device.
bool InUse(dev_t device);
// The simulator's port open on fd, or null for any other descriptor. Called under the lock.
std::shared_ptr<Port> Find(int fd, Hold& hold);
// The descriptor fd of the program's is closed: when it was the last on its port here, the
// simulator hears of it and makes the port fresh for the next host before this returns.
void Closed(int fd, Hold& hold);
// Before the program's last descriptor of a port closes: the port is nobody's to keep to
// itself from then on, as a serial port is not once closed, whenever the simulator notices.
void Releasing(int fd);
// Whether fd is on one of the ports; a pseudo-terminal the program has only read and written
// is looked up now.
bool Known(int fd, Hold& hold);
// The program closes fd itself: one of our sockets with that number is the program's to close.
void ForgetSocket(int fd);

}  // namespace zqk::host
