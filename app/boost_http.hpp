#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>, which C++20's
// headers no longer bring in by the way.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
