/*
 * Opens, measures, trims and closes the transcript's descriptor with the Microsoft C runtime's own
 * low-level calls, each function working on nothing but its arguments.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "transcript_file.hpp"

namespace zqk {

int OpenTranscriptFile(const std::string& path) {
    // Binary: the lines end in LF, as on every system, whatever reads them.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        throw std::runtime_error("cannot write the transcript " + path + ": " +
                                 std::strerror(errno));
    }
    return fd;
}

void CloseTranscriptFile(int fd) {
    _close(fd);
}

long long TranscriptFileEnd(int fd) {
    struct _stat64 st {};
    // A pipe or a device gives -1, and so does a failed _fstat64: in each case there is no end to
    // cut back to.
    if (_fstat64(fd, &st) != 0 || !(st.st_mode & _S_IFREG)) return -1;
    return st.st_size;
}

void TrimTranscriptFile(int fd, long long end) {
    _chsize_s(fd, end);
}

}  // namespace zqk
