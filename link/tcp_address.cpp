/*
 * Splits text into host and port at the last colon, so the inner colons of a bracketed IPv6
 * address stay with the host.
 */
#include <charconv>

#include "tcp_port.hpp"

namespace zqk {

bool ParseTcpAddress(const std::string& text, std::string& host, std::uint16_t& port) {
    auto colon = text.rfind(':');
    host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned value = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "80x" is refused because parsing stops early; by then host is already overwritten, port is
    // not.
    if (host.empty() || digits.empty() || err != std::errc() ||
        end != digits.data() + digits.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace zqk
