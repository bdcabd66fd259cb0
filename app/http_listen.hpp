#pragma once

#include "boost_http.hpp"

namespace zqk {

// Makes the open acceptor's address its own as the system has it: on POSIX taken again at once
// after a restart, on Windows by no other program at the same time. ec says why it could not.
void ClaimAddress(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace zqk
