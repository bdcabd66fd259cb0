// Each host's messages on the event loop, answered once the news they made is placed, and the
// host's leaving.
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "host_side_waits.hpp"

namespace zqk {

void HostSide::Waits::AwaitBytes(Client& client) {
    client.socket.async_wait(Descriptor::wait_read,
                             loop.Bind([this, &client](boost::system::error_code ec) {
                                 if (ec) {
                                     Drop(client);
                                 } else {
                                     Readable(client);
                                 }
                             }));
}

void HostSide::Waits::Readable(Client& client) {
    char buf[512];
    const ssize_t n = ::recv(client.socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        AwaitBytes(client);
        return;
    }
    if (n <= 0) {
        Drop(client);
        return;
    }
    client.pending.append(buf, static_cast<std::size_t>(n));
    Work(client);
}

void HostSide::Waits::Work(Client& client) {
    const auto end = client.pending.find('\n');
    if (end == std::string::npos) {
        // A host that says nothing sensible is not listened to.
        if (client.pending.size() > 256) {
            Drop(client);
        } else {
            AwaitBytes(client);
        }
        return;
    }
    const std::string message = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (!owner.Handle(message)) {
        Drop(client);
        return;
    }
    // What the host said, and its close, fall before what it writes after the answer: the
    // answer waits, and the host's next bytes with it, while the loop goes on.
    {
        std::lock_guard lock(owner.placeMu_);
        client.want = owner.told_;
        if (owner.placed_ < client.want) {
            client.awaiting = true;
            ++owner.awaiting_;
        }
    }
    if (!client.awaiting) {
        Answer(client);
        return;
    }
    client.placing.expires_after(kPlaceLimit);
    client.placing.async_wait(loop.Bind([this, &client](boost::system::error_code) {
        {
            std::lock_guard lock(owner.placeMu_);
            client.awaiting = false;
            --owner.awaiting_;
        }
        Answer(client);
    }));
}

void HostSide::Waits::Answer(Client& client) {
    if (::send(client.socket.native_handle(), "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) != 3) {
        Drop(client);
        return;
    }
    Work(client);
}

void HostSide::Waits::WakePlaced() {
    std::lock_guard lock(owner.placeMu_);
    for (Client& client : clients) {
        if (client.awaiting && owner.placed_ >= client.want) client.placing.cancel();
    }
}

void HostSide::Waits::Drop(Client& client) {
    // A descriptor is free again: accepting need not wait for the pause's end.
    acceptPausedUntil = {};
    if (pausing) retry.cancel();
    clients.remove_if([&](const Client& c) { return &c == &client; });
}

}  // namespace zqk
