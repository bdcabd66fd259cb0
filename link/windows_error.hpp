#pragma once

#include <string>

namespace zqk {

// The system's words for a Win32 error code (GetLastError, WSAGetLastError), without the line
// break Windows ends them with; "error N" where it has none.
std::string WindowsErrorMessage(unsigned long code);

}  // namespace zqk
