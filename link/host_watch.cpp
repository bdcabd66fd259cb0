#include "host_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <utility>

#include "event_loop.hpp"
#include "process_shared.hpp"

namespace zqk {

using Descriptor = boost::asio::posix::stream_descriptor;

std::shared_ptr<HostWatch> HostWatch::Shared(int& err) {
    return ProcessShared<HostWatch>::Get([&]() -> std::shared_ptr<HostWatch> {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            err = errno;
            return nullptr;
        }
        try {
            return std::make_shared<HostWatch>(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
    });
}

struct HostWatch::Waits {
    explicit Waits(HostWatch& watch) : owner(watch), news(loop.Context()) {}
    void Await() {
        news.async_wait(Descriptor::wait_read, loop.Bind([this](boost::system::error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(owner.mu_);
                owner.ReadLocked();
            }
            Await();
        }));
    }

    HostWatch& owner;
    LoopShare loop;
    // The watch's descriptor, waited on; HostWatch closes it.
    Descriptor news;
};

HostWatch::HostWatch(int fd) : fd_(fd), waits_(std::make_unique<Waits>(*this)) {
    waits_->loop.Post([this] {
        waits_->news.assign(fd_);
        waits_->Await();
    });
}

HostWatch::~HostWatch() {
    waits_->loop.Finish([this] { waits_->news.release(); });
    ::close(fd_);
}

int HostWatch::Add(const std::string& path, Waker& wake, int& err) {
    // Held until the entry is in place: Run could otherwise read an event for the new watch first
    // and drop it as unknown.
    std::lock_guard lock(mu_);
    const int watch = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    if (watch < 0) {
        err = errno;
        return -1;
    }
    watched_[watch] = {&wake, {}};
    return watch;
}

void HostWatch::Remove(int watch) {
    std::lock_guard lock(mu_);
    inotify_rm_watch(fd_, watch);
    watched_.erase(watch);
}

std::vector<bool> HostWatch::Take(int watch) {
    std::lock_guard lock(mu_);
    ReadLocked();
    auto it = watched_.find(watch);
    if (it == watched_.end()) return {};
    return std::exchange(it->second.events, {});
}

void HostWatch::ReadLocked() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            auto it = watched_.find(e->wd);
            // Events queued before Remove can still turn up after it.
            if (it == watched_.end()) continue;
            if (e->mask & IN_OPEN) it->second.events.push_back(true);
            if (e->mask & IN_CLOSE) it->second.events.push_back(false);
            it->second.wake->Wake();
        }
    }
}

}  // namespace zqk
