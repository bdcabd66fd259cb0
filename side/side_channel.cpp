#include "side_channel.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zqk::side {

namespace {

// Owned by this user and nobody else's to use: anything else may have been planted.
bool PrivateDirectory(const struct stat& st, std::string& why) {
    if (!S_ISDIR(st.st_mode)) return why = "not a directory", false;
    if (st.st_uid != geteuid()) return why = "owned by another user", false;
    if ((st.st_mode & 077) != 0) return why = "others may use it (mode not 0700)", false;
    return true;
}

}  // namespace

namespace {

// Opens path as the directory, made first when create is true; -1 with the reason in why.
int OpenPrivate(const std::string& path, bool create, std::string& why) {
    if (create && mkdir(path.c_str(), 0700) < 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP || errno == ENOTDIR ? "not a directory" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || !PrivateDirectory(st, why)) {
        if (why.empty()) why = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool InRuntimeDirectory() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/';
}

// Where the folder made in place of a taken one is written down, in the user's own home.
std::string RecordPath() {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.zqk3907-sim-folder";
}

std::string Recorded() {
    const std::string record = RecordPath();
    if (record.empty()) return {};
    int fd = open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    char text[512];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    if (n <= 0) return {};
    std::string path(text, static_cast<size_t>(n));
    return path.find('\n') == std::string::npos ? path : path.substr(0, path.find('\n'));
}

// What the user can do when no fresh folder can be written down.
constexpr const char* kRecordAdvice =
    ": run it with HOME set to a folder this user may write (sudo -H, or HOME=~USER), or with "
    "XDG_RUNTIME_DIR set to a folder of the user's own (mode 0700)";

// Makes a fresh folder beside the taken one and writes its name down; -1, with the reason and
// what the user can do in why, when it cannot.
int MakeFresh(std::string& why) {
    const std::string record = RecordPath();
    if (record.empty()) {
        why = std::string("no folder of its own can be recorded, HOME being unset") + kRecordAdvice;
        return -1;
    }
    std::string name = DirectoryPath() + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        why = "no fresh folder can be made beside it (" + std::string(std::strerror(errno)) + ")";
        return -1;
    }
    const std::string written = record + ".new-" + std::to_string(getpid());
    int fd = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::string line = name + "\n";
    const bool ok =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!ok || rename(written.c_str(), record.c_str()) < 0) {
        why = "a folder of its own cannot be recorded in " + record + " (" +
              std::strerror(ok ? errno : err) + ")" + kRecordAdvice;
        unlink(written.c_str());
        rmdir(name.c_str());
        return -1;
    }
    return OpenPrivate(name, false, why);
}

}  // namespace

std::string DirectoryPath() {
    if (InRuntimeDirectory()) return std::string(getenv("XDG_RUNTIME_DIR")) + "/zqk3907-sim";
    const char* temp = getenv("TMPDIR");
    const std::string base = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    return base + "/zqk3907-sim-" + std::to_string(geteuid());
}

int OpenDirectory(bool create, std::string& why) {
    int fd = OpenPrivate(DirectoryPath(), create, why);
    if (fd >= 0 || InRuntimeDirectory()) return fd;
    // In a folder that every user may write to, another may have taken the name first: then
    // the user's folder is a fresh one, its name written down in the user's home.
    std::string also;
    if (const std::string recorded = Recorded(); !recorded.empty()) {
        fd = OpenPrivate(recorded, false, also);
        if (fd >= 0) return fd;
    }
    if (!create) return fd;
    fd = MakeFresh(also);
    if (fd < 0) why += ", and " + also;
    return fd;
}

std::string EntryName(dev_t device) {
    return "pty-" + std::to_string(major(device)) + "-" + std::to_string(minor(device));
}

bool PeerTrusted(int socket) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0) return false;
    return peer.uid == geteuid() || peer.uid == 0;
}

int Connect(int dirFd, dev_t device) {
    const std::string name = EntryName(device);
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != geteuid()) {
        return -1;
    }
    // Through the open directory, so that a directory swapped in meanwhile is not used.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int n = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd,
                          name.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof address.sun_path) return -1;
    // Never waits: a simulator that is stopped, its queue full, does not serve the port now.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        !PeerTrusted(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

Entry::Entry(dev_t device) : device_(device) {
    const auto fail = [&](const std::string& subject, int err, std::string detail = {}) {
        failed_ = Failure{subject, err, std::move(detail)};
        if (listener_ >= 0) close(listener_);
        if (dir_ >= 0) close(dir_);
        listener_ = dir_ = -1;
    };
    std::string why;
    dir_ = OpenDirectory(true, why);
    if (dir_ < 0) {
        fail(DirectoryPath(), 0, why);
        return;
    }
    const std::string name = EntryName(device);
    const std::string path = DirectoryPath() + "/" + name;
    // Pseudo-terminals are numbered afresh: a socket of ours here is a dead run's.
    struct stat st {};
    if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            fail(path, 0, "something else is there; not replacing it");
            return;
        }
        unlinkat(dir_, name.c_str(), 0);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_,
                  name.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listener_, 64) < 0 || fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        fail(path, errno);
        return;
    }
    inode_ = st.st_ino;
}

Entry::~Entry() {
    if (listener_ < 0) return;
    const std::string name = EntryName(device_);
    struct stat st {};
    if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode_) {
        unlinkat(dir_, name.c_str(), 0);
    }
    close(listener_);
    close(dir_);
}

}  // namespace zqk::side
