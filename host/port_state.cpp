// The preload's records, its start in a program and in a forked child, and the program's
// descriptors as they are found, copied and closed.
#include "port_state.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "line_overlay.hpp"
#include "side_client.hpp"

namespace zqk::host {

Real& R() {
    static Real real;
    return real;
}

State& S() {
    static State* state = new State;  // never destroyed: hosts call in while exiting
    return *state;
}

bool Bypassed() {
    const State& state = S();
    return state.inert || getpid() != state.owner;
}

thread_local bool tInside = false;

namespace {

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

bool Named(dev_t device) {
    for (const std::string& path : S().named) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device)
            return true;
    }
    return false;
}

}  // namespace

std::vector<int> DescriptorsOn(dev_t device) {
    std::vector<int> on;
    for (const auto& [fd, itsDevice] : S().fds) {
        if (itsDevice == device) on.push_back(fd);
    }
    return on;
}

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

bool InUse(dev_t device) {
    for (const auto& [fd, itsDevice] : S().fds) {
        if (itsDevice == device) return true;
    }
    return false;
}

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

bool Known(int fd, Hold& hold) {
    if (S().fds.count(fd) != 0) return true;
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtyMajorFirst &&
           major(st.st_rdev) <= kPtyMajorLast && Find(fd, hold) != nullptr;
}

void ForgetSocket(int fd) {
    for (auto& [device, port] : S().ports) {
        if (port->socket == fd) port->socket = -1;
    }
}

}  // namespace zqk::host
