#include "http_listen.hpp"

namespace zqk {

void ClaimAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // Not SO_REUSEADDR: on Windows it lets a second program take the same port.
    using Exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(Exclusive(true), ec);
}

}  // namespace zqk
