// The preload's side-channel client: reaching a port's simulator, hearing and telling it, and
// standing in for a port whose simulator has gone until one serves its path again.
#include "side_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zqk::host {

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

namespace {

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

}  // namespace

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

bool Say(Port& port, const std::string& message, Hold& hold) {
    Turn turn(hold, port);
    return turn && Tell(port, message, hold);
}

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace zqk::host
