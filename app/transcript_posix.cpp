#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "transcript_file.hpp"

namespace zqk {

namespace {

// True when a symbolic link on the way from path could have been planted by another user: one
// in a folder that all may write to and whose sticky bit keeps each entry its owner's, owned by
// neither us nor the folder's owner. The kernel's protected_symlinks rule, kept where the
// system does not: standard output or a pipe named through /dev/fd passes.
bool PlantedLink(std::string path) {
    // More hops than the system follows: open() says ELOOP for those.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat dir {};
        if (stat(folder.c_str(), &dir) != 0) return true;
        const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
        if (shared && link.st_uid != geteuid() && link.st_uid != dir.st_uid) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return false;
        path = target[0] == '/' ? std::string(target, static_cast<std::size_t>(n))
                                : folder + std::string(target, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

int OpenTranscriptFile(const std::string& path) {
    const std::string subject = "cannot write the transcript " + path + ": ";
    if (PlantedLink(path)) {
        throw std::runtime_error(subject +
                                 "it is a symbolic link in a folder others may write to, and "
                                 "not ours; name the file itself");
    }
    int fd = -1;
    do {
        // Not waiting: a FIFO that nobody reads would hold the open for ever.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO) {
            throw std::runtime_error(subject + "a FIFO with no reader; start its reader first");
        }
        throw std::runtime_error(subject + std::strerror(err));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        ::close(fd);
        throw std::runtime_error(subject + "not a regular file or a FIFO");
    }
    return fd;
}

void CloseTranscriptFile(int fd) {
    ::close(fd);
}

long long TranscriptFileEnd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

void TrimTranscriptFile(int fd, long long end) {
    while (::ftruncate(fd, static_cast<off_t>(end)) != 0 && errno == EINTR) {
    }
}

}  // namespace zqk
