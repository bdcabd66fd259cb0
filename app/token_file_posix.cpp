#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "token_file.hpp"

namespace zqk {

std::string ReadTokenFile(const std::string& path) {
    const std::string subject = "control token file " + path + ": ";
    // Followed through symbolic links: a cluster's secret volume links each file to its data.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(subject + std::strerror(errno));
    struct stat st {};
    std::string text;
    std::string fault;
    if (::fstat(fd, &st) != 0) {
        fault = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        fault = "not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        fault = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    } else if (st.st_mode & (S_IRWXO | S_IWGRP | S_IXGRP) ||
               ((st.st_mode & S_IRGRP) && (st.st_uid != 0 || st.st_gid != ::getegid()))) {
        // Read by the group only as a cluster hands out its secrets: root's file, given to the
        // pod's own group.
        fault = "others may read or change it; make it yours alone (chmod 600)";
    } else {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        if (n < 0) fault = std::strerror(errno);
    }
    ::close(fd);
    if (!fault.empty()) throw std::runtime_error(subject + fault);
    return TokenFromText(path, std::move(text));
}

}  // namespace zqk
