#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including <utility>, which C++20's
// headers no longer bring in by the way.
#include <utility>

// Its coroutines it finds in clang only as the Coroutines TS had them; clang's C++20 ones, on
// the standard <coroutine>, serve as well.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
