// Arbitrary bytes from a client of the RFC 2217 port, at whatever line settings they ask for,
// read by the instrument a byte a call as its poll steps read them: an overrun is told at most
// once a client, and when the client has left, the next one is seen within a few reads and its
// line comes first and alone, nothing of the last one's before or after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "rfc2217_port.hpp"

// HOST:PORT as bound, with the real port number: the port names itself "tcp HOST:PORT".
static std::string AddressOf(const zqk::SerialPort& port) {
    const std::string device = port.Device();
    return device.substr(device.find(' ') + 1);
}

namespace zqk {
namespace {

// The port, kept from one input to the next: each input is a client of its own.
struct Served {
    Served() { port.SetDeadlockTimeout(0); }

    int Connect() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(
            std::stoi(AddressOf(port).substr(AddressOf(port).rfind(':') + 1))));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
        if (err == EINTR) {
            // A signal of the fuzzer's cut the wait short: the connection goes on being made.
            pollfd made{fd, POLLOUT, 0};
            socklen_t size = sizeof err;
            if (::poll(&made, 1, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size))
                err = ETIMEDOUT;
        }
        fuzz::Require(err == 0,
                      ("the port takes a client: " + std::string(std::strerror(err))).c_str());
        return fd;
    }

    int overruns = 0;
    Rfc2217Port port{"127.0.0.1", 0, std::nullopt, [this](const HostNews& news) {
                         if (news.kind == HostNews::Kind::Overrun) ++overruns;
                     }};
};

// The reads of one poll step's line: four bytes of garbage, or a short line.
constexpr int kStepReads = 8;

}  // namespace
}  // namespace zqk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    static Served served;
    Rfc2217Port& port = served.port;
    served.overruns = 0;
    // A slow rate makes a few bytes thousands: longer inputs only cost more.
    size = std::min<std::size_t>(size, 512);
    const int client = served.Connect();
    ::send(client, data, size, MSG_NOSIGNAL);
    for (int i = 0; i < kStepReads; ++i) test::ReadByte(port, 0);
    const std::uint8_t reply[] = {'o', 'k', '\r', '\n'};
    port.SendBytes(reply);
    ::close(client);

    const int next = served.Connect();
    ::send(next, "n\n", 2, MSG_NOSIGNAL);
    const std::uint64_t last = port.Session();
    // A look at the connection each few bytes read, a read of it each look.
    const std::size_t most = 16 * (size / 4096 + 4);
    std::string line;
    for (std::size_t i = 0; i < most && line.size() < 3; ++i) {
        const std::uint8_t byte = test::ReadByte(port, line.empty() ? 1 : 0);
        // Nothing read yet of the next client's: its bytes on their way.
        if (port.Session() != last && (byte != 0 || !line.empty())) {
            line += static_cast<char>(byte);
        }
    }
    Require(line == std::string("n\n") + '\0', "the next client's line is read first and alone");
    Require(served.overruns <= 1, "an overrun is told once a client");
    ::close(next);
    return 0;
}
