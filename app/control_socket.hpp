#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "canceller.hpp"

namespace zqk {

// A Unix domain socket that only its owner may use, serving a line protocol on a thread of its
// own: each line in gets one reply from handle. Clients may come and go at will.
class ControlSocket {
  public:
    using Handler = std::function<std::string(std::string_view line)>;

    // Creates the socket at path with mode 0600. A socket left by a dead run is replaced;
    // anything else at path is refused with std::runtime_error naming it and the reason.
    ControlSocket(const std::string& path, Handler handle);
    // Stops serving and removes the socket.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Longer lines are refused with an error and skipped up to their end.
    static constexpr std::size_t kMaxLine = 64 * 1024;

  private:
    void Serve();

    std::string path_;
    Handler handle_;
    int listener_ = -1;
    Canceller canceller_;
    std::thread thread_;
};

// `zqk3907-sim ctl SOCKET COMMAND...`: sends one command and prints its reply. Returns the exit
// status: 0 for "ok", 1 for "error" or a socket that cannot be reached, 2 for a bad command line.
int RunControlClient(std::span<const std::string_view> args, std::FILE* out, std::FILE* err);

}  // namespace zqk
