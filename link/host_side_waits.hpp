#pragma once

// What of the side channel waits on the event loop, shared by the side and its hosts.
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "event_loop.hpp"
#include "host_side.hpp"

namespace zqk {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

struct HostSide::Waits {
    struct Client {
        Client(asio::io_context& io, int fd) : socket(io, fd), placing(io) {}
        Descriptor socket;
        std::string pending;
        // Its answer waits for the news it made to be placed, up to kPlaceLimit.
        asio::steady_timer placing;
        std::uint64_t want = 0;
        bool awaiting = false;
    };

    explicit Waits(HostSide& side)
        : owner(side), listener(loop.Context()), watch(loop.Context()), retry(loop.Context()) {}

    // Each of these runs on the share's strand.
    void Start();
    void AwaitNews();
    void Refresh();
    void Listen();
    void Accept();
    void AwaitBytes(Client& client);
    void Readable(Client& client);
    // Answers the client's messages one by one, each once its news is placed.
    void Work(Client& client);
    void Answer(Client& client);
    void WakePlaced();
    void Drop(Client& client);
    // Takes everything off the loop; the hosts' sockets are kept, for the let-go.
    void Close();

    HostSide& owner;
    LoopShare loop;
    // The entry's and the pseudo-terminal's descriptors, waited on, never closed here.
    Descriptor listener;
    Descriptor watch;
    asio::steady_timer retry;
    std::chrono::steady_clock::time_point acceptPausedUntil{};
    bool pausing = false;
    bool saidNoDescriptors = false;
    std::list<Client> clients;
    std::vector<int> kept;
};

}  // namespace zqk
