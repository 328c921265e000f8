#pragma once
// Runs a Task to its end on the calling thread, on an io_context of its own,
// for callers outside any I/O thread (start-up, tools, tests). Not for an
// I/O thread: it would stop serving until the Task ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/task.h"

namespace zandrel {

// The value of the Task made by `make()`, run on `io` (restarted first) until
// it ends; an exception it throws is thrown here. What the Task left on `io`
// (a pool, its idle connections and their pending timers) stays there for
// the next call on it.
template <class Make>
auto RunTask(boost::asio::io_context& io, Make make) {
  using T = typename std::invoke_result_t<Make&>::value_type;
  std::exception_ptr failure;
  const auto ended = [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  };
  io.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, make(), ended);
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> Task<void> { out.emplace(co_await make()); }, ended);
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

// The same on an io_context of its own, gone on return with whatever the
// Task left pending on it. The value returned outlives the context: it must
// hold nothing bound to it (a pool, a socket, a timer).
template <class Make>
auto RunTask(Make make) {
  boost::asio::io_context io{1};
  return RunTask(io, std::move(make));
}

}  // namespace zandrel
