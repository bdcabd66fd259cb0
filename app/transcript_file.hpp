#pragma once

#include <string>

namespace zqk {

// Opens the transcript at path for appending, creating it, without waiting; returns its
// descriptor. Throws std::runtime_error naming the path and the reason.
int OpenTranscriptFile(const std::string& path);
void CloseTranscriptFile(int fd);

}  // namespace zqk
