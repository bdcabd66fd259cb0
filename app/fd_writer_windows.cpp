#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "fd_writer.hpp"

namespace zqk {

// A file or the null device takes every write at once; a pipe or a console may hold one up,
// and Windows has no non-blocking writes to either: those go through Write, which Abandon
// cuts short.
FdWriter::FdWriter(int fd) : fd_(fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_DISK || (type == FILE_TYPE_CHAR && !GetConsoleMode(handle, &mode))) {
        atOnceFd_ = fd;
    }
}

FdWriter::~FdWriter() = default;

bool FdWriter::WriteAtOnce(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (atOnceFd_ < 0) return false;
    return Write(bytes) != ECANCELED;
}

int FdWriter::Write(std::string_view bytes) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (handle == INVALID_HANDLE_VALUE) return EBADF;
    // Abandon cancels the write this thread is in (CancelSynchronousIo) through this handle.
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                    THREAD_TERMINATE, FALSE, 0);
    int result = 0;
    while (!bytes.empty() && result == 0) {
        if (canceller_.Cancelled()) {
            result = ECANCELED;
            break;
        }
        writer_.store(self);
        // Abandon may have come between the check and the store; it cancels once more then.
        if (canceller_.Cancelled()) {
            result = ECANCELED;
            break;
        }
        DWORD put = 0;
        const BOOL ok = WriteFile(handle, bytes.data(),
                                  static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 65536)),
                                  &put, nullptr);
        const DWORD err = ok ? 0 : GetLastError();
        writer_.store(nullptr);
        if (!ok) {
            result = err == ERROR_OPERATION_ABORTED                     ? ECANCELED
                     : err == ERROR_DISK_FULL                           ? ENOSPC
                     : err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE ? EPIPE
                                                                        : EIO;
            break;
        }
        // Nothing taken and no reason given: a file that can grow no more.
        if (put == 0) result = ENOSPC;
        bytes.remove_prefix(put);
    }
    if (self != nullptr) CloseHandle(self);
    return result;
}

void FdWriter::Abandon() {
    canceller_.Cancel();
    // A cancel that comes just before the write begins misses it: it is sent again while the
    // writer is still in, for a second at most.
    for (int tries = 0; tries < 100; ++tries) {
        void* writer = writer_.load();
        if (writer == nullptr) return;
        CancelSynchronousIo(static_cast<HANDLE>(writer));
        Sleep(10);
    }
}

std::string DescriptorName(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    char path[MAX_PATH];
    const DWORD n = GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof path) return {};
    return std::string(path, n);
}

}  // namespace zqk
