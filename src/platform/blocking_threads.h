#pragma once
// A small pool of threads for work that blocks by design (a password hash,
// a file that may stall), so that it never runs on an I/O thread. A
// coroutine hands the work over with co_await threads.Run(fn) and resumes on its
// own executor once fn has returned; the I/O thread serves other connections
// meanwhile.
//
// fn may capture the calling coroutine's locals by reference
// (`co_await threads.Run([&] { return Hash(password); })`): the coroutine stays
// suspended, its frame and locals untouched, from the hand-over until fn has
// returned; the frame is owned by the pending job (its completion
// resumes the coroutine), so it cannot be destroyed under fn either, not
// even by its io_context going away; and the hand-over and the way back are
// posts, which order fn's reads and writes between the coroutine's own. What
// fn must not touch is state that other coroutines of the I/O thread may
// change meanwhile (a connection's, a cache's): only the caller's own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/task.h"

namespace zandrel {

class BlockingThreads {
 public:
  explicit BlockingThreads(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;
  ~BlockingThreads() { pool_.join(); }

  // fn() on one of these threads; its value (a default-constructible
  // type, or void), or what it threw, back on the caller's executor.
  template <class Fn>
  Task<std::invoke_result_t<Fn&>> Run(Fn fn) {
    return boost::asio::co_spawn(pool_.get_executor(), Call(std::move(fn)),
                                 boost::asio::use_awaitable);
  }

 private:
  template <class Fn>
  static Task<std::invoke_result_t<Fn&>> Call(Fn fn) {
    co_return fn();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace zandrel
