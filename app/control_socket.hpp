#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace zqk {

// A Unix domain socket that only its owner may use, serving a line protocol on the process's
// event loop (on Windows, a named pipe on threads of its own): each line in gets one reply from
// the handler. Clients may come and go at will, and none
// can hold up another: every socket is non-blocking and each client's replies wait in a buffer
// of their own until it takes them.
class ControlSocket {
  public:
    using Handler = std::function<std::string(std::string_view line)>;
    // Something the user should hear of: a client dropped or refused.
    using Notice = std::function<void(const std::string& message)>;

    // Creates the socket at path with mode 0600 and listens; clients wait until Start. A socket
    // left by a dead run is replaced; anything else at path is refused with std::runtime_error
    // naming it and the reason.
    explicit ControlSocket(const std::string& path);
    // Stops serving and removes the socket, when what is at its path is still it.
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Serves from now on.
    void Start(Handler handle, Notice notice);

    // Longer lines are refused with an error and skipped up to their end.
    static constexpr std::size_t kMaxLine = 64 * 1024;
    // Clients served at once; the next one gets an error line and is closed.
    static constexpr std::size_t kMaxClients = 64;
    // Replies a client may leave unread; past this it is dropped.
    static constexpr std::size_t kMaxUnread = 1 << 20;
    // Out of file descriptors, new clients wait until one leaves, or this long.
    static constexpr std::chrono::seconds kAcceptRetry{1};

  private:
    std::string path_;
    // The socket made at path_, as its device and inode.
    std::pair<dev_t, ino_t> made_{};
    int listener_ = -1;
    // Windows: the pipe's first instance, made at once so that its name is ours, until Start.
    // POSIX has no use for it.
    [[maybe_unused]] void* first_ = nullptr;
    // The system's part of serving, from Start on (control_socket_posix.cpp, _windows.cpp).
    struct Serving;
    std::unique_ptr<Serving> serving_;
};

}  // namespace zqk
