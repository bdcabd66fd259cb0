#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "canceller.hpp"
#include "control_socket.hpp"
#include "named_pipe_windows.hpp"
#include "windows_error.hpp"

// On Windows the control endpoint is a named pipe that only the user who runs the simulator may
// open, and only from this machine. Each reply goes as one message, so that a client reading in
// message mode knows where it ends; a byte-mode client reads it as a line.
namespace zqk {

namespace {

// Owns a handle, closed at the end.
struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle = nullptr) : h(handle) {}
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// A security descriptor that gives the current user, and no one else, all access.
class OwnerOnly {
  public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        Handle owned(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> user(size);
        LPSTR sid = nullptr;
        if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size) ||
            !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
            return;
        }
        // Protected (P): nothing inherited; one entry: all access (GA) for that user.
        const std::string sddl = std::string("D:P(A;;GA;;;") + sid + ")";
        LocalFree(sid);
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor_, nullptr);
    }
    ~OwnerOnly() {
        if (descriptor_ != nullptr) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null when the system could not make one: then no pipe is made either.
    SECURITY_ATTRIBUTES* Attributes() {
        if (descriptor_ == nullptr) return nullptr;
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
        return &attributes_;
    }

  private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

HANDLE MakeInstance(const std::string& path, bool first) {
    OwnerOnly owner;
    SECURITY_ATTRIBUTES* attributes = owner.Attributes();
    if (attributes == nullptr) return INVALID_HANDLE_VALUE;
    // The first instance claims the name: a pipe of that name already there is refused.
    return CreateNamedPipeA(
        path.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, attributes);
}

// Runs an overlapped call on handle to its end; false when cancelled (the call is then cut
// short) or failed.
bool Finish(HANDLE handle, OVERLAPPED& call, BOOL started, DWORD& done,
            const Canceller& canceller) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    if (!started) {
        const WaitHandle event[] = {call.hEvent};
        if (canceller.Wait(event, -1) != Canceller::Result::Ready) {
            CancelIoEx(handle, &call);
            GetOverlappedResult(handle, &call, &done, TRUE);
            return false;
        }
    }
    return GetOverlappedResult(handle, &call, &done, FALSE) != FALSE;
}

class Server {
  public:
    Server(std::string path, HANDLE first, const Canceller& canceller,
           ControlSocket::Handler handle, ControlSocket::Notice notice)
        : path_(std::move(path)),
          first_(first),
          canceller_(canceller),
          handle_(std::move(handle)),
          notice_(std::move(notice)) {}

    void Run() {
        HANDLE next = std::exchange(first_, nullptr);
        Handle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        while (next != INVALID_HANDLE_VALUE && !canceller_.Cancelled()) {
            OVERLAPPED call{};
            call.hEvent = connected.h;
            ResetEvent(connected.h);
            DWORD done = 0;
            const BOOL started = ConnectNamedPipe(next, &call);
            // A client that came between the making and the call is connected already.
            if (!started && GetLastError() != ERROR_PIPE_CONNECTED &&
                !Finish(next, call, started, done, canceller_)) {
                CloseHandle(next);
                break;
            }
            Reap();
            if (clients_.size() >= ControlSocket::kMaxClients) {
                Refuse(next);
            } else {
                auto client = std::make_unique<Client>();
                client->pipe = next;
                Client* c = client.get();
                client->thread = std::thread([this, c] { Serve(*c); });
                clients_.push_back(std::move(client));
            }
            next = MakeInstance(path_, false);
        }
        for (auto& c : clients_) c->thread.join();
    }

  private:
    struct Client {
        HANDLE pipe = nullptr;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void Reap() {
        const auto left = std::erase_if(clients_, [](const std::unique_ptr<Client>& c) {
            if (!c->done) return false;
            c->thread.join();
            return true;
        });
        // A place is free again: say it when there is no room again.
        if (left > 0) saidFull_ = false;
    }

    void Refuse(HANDLE pipe) {
        const std::string refusal = "error too many control clients at once (" +
                                    std::to_string(ControlSocket::kMaxClients) +
                                    "); try again later\n";
        DWORD put = 0;
        OVERLAPPED call{};
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        call.hEvent = event.h;
        Finish(pipe, call,
               WriteFile(pipe, refusal.data(), static_cast<DWORD>(refusal.size()), &put, &call),
               put, canceller_);
        FlushFileBuffers(pipe);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        if (!std::exchange(saidFull_, true)) {
            notice_("control pipe " + path_ + ": " + std::to_string(ControlSocket::kMaxClients) +
                    " clients at once; refusing more until one leaves");
        }
    }

    // One client's lines, each answered, until it goes or the server stops.
    void Serve(Client& c) {
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::string line;
        bool skipping = false;
        for (;;) {
            char buf[4096];
            OVERLAPPED call{};
            call.hEvent = event.h;
            ResetEvent(event.h);
            DWORD got = 0;
            if (!Finish(c.pipe, call, ReadFile(c.pipe, buf, sizeof buf, &got, &call), got,
                        canceller_) &&
                GetLastError() != ERROR_MORE_DATA) {
                break;
            }
            std::string replies;
            for (char byte : std::string_view(buf, got)) {
                if (byte != '\n') {
                    if (!skipping) line += byte;
                    if (line.size() > ControlSocket::kMaxLine) {
                        replies += "error the line is longer than " +
                                   std::to_string(ControlSocket::kMaxLine) + " bytes\n";
                        line.clear();
                        skipping = true;
                    }
                    continue;
                }
                if (!skipping) {
                    std::lock_guard lock(mu_);
                    replies += handle_(line) + "\n";
                }
                line.clear();
                skipping = false;
            }
            if (replies.empty()) continue;
            ResetEvent(event.h);
            DWORD put = 0;
            if (!Finish(c.pipe, call,
                        WriteFile(c.pipe, replies.data(), static_cast<DWORD>(replies.size()), &put,
                                  &call),
                        put, canceller_)) {
                break;
            }
        }
        DisconnectNamedPipe(c.pipe);
        CloseHandle(c.pipe);
        c.done = true;
    }

    const std::string path_;
    HANDLE first_;
    const Canceller& canceller_;
    ControlSocket::Handler handle_;
    ControlSocket::Notice notice_;
    // The handler answers one line at a time, as on the one thread of the Unix socket.
    std::mutex mu_;
    std::vector<std::unique_ptr<Client>> clients_;
    bool saidFull_ = false;
};

// True when a server has a pipe of that name: a client can connect, or every instance is busy.
bool PipeServed(const std::string& path) {
    HANDLE probe = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_PIPE_BUSY;
    CloseHandle(probe);
    return true;
}

}  // namespace

// The pipe's instances on a thread, each client's on one of its own.
struct ControlSocket::Serving {
    Canceller canceller;
    std::thread thread;
};

ControlSocket::ControlSocket(const std::string& path) : path_(PipePath(path)) {
    const std::string subject = "control pipe " + path_ + ": ";
    // The first instance's flag refuses a name in use on Windows; Wine does not check it, so
    // the name is tried first as a client would.
    if (PipeServed(path_)) {
        throw std::runtime_error(subject + "a running simulator, or another program, is using it");
    }
    HANDLE first = MakeInstance(path_, true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) {
            throw std::runtime_error(subject +
                                     "a running simulator, or another program, is using it");
        }
        throw std::runtime_error(subject + WindowsErrorMessage(err));
    }
    first_ = first;
}

ControlSocket::~ControlSocket() {
    if (serving_) {
        serving_->canceller.Cancel();
        serving_->thread.join();
    }
    // Never started: the first instance is still ours to close.
    if (first_ != nullptr) CloseHandle(first_);
}

void ControlSocket::Start(Handler handle, Notice notice) {
    auto serving = std::make_unique<Serving>();
    serving->thread = std::thread([server = std::make_shared<Server>(
                                       path_, std::exchange(first_, nullptr), serving->canceller,
                                       std::move(handle), std::move(notice))] { server->Run(); });
    serving_ = std::move(serving);
}

}  // namespace zqk
