// The coroutine type alone, for headers that only declare coroutine functions: they need
// `asio::awaitable<T>`, not the whole runtime (io_context, strands, thread pool, timers).
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorvi {

namespace asio = boost::asio;

}  // namespace quorvi
