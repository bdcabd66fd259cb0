/*
 * Asks Windows for its own wording of an error code and trims the end, falling back to the bare
 * number.
 */
#include "windows_error.hpp"

#include <windows.h>

namespace zqk {

std::string WindowsErrorMessage(unsigned long code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to its own buffer in text, hence the cast;
    // that buffer is released with LocalFree once copied.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n > 0 && text != nullptr ? std::string(text, n) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}

}  // namespace zqk
