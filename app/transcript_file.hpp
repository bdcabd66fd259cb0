#pragma once

#include <string>

namespace zqk {

// Opens the transcript at path for appending, creating it, without waiting; returns its
// descriptor. Throws std::runtime_error naming the path and the reason.
int OpenTranscriptFile(const std::string& path);
void CloseTranscriptFile(int fd);
// Where a regular file ends now; -1 for a FIFO or pipe, whose reader sees a record as it was
// written.
long long TranscriptFileEnd(int fd);
// Cuts off what a write that failed part way (a full disk, the size limit) left after end.
void TrimTranscriptFile(int fd, long long end);

}  // namespace zqk
