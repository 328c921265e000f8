#pragma once
// The coroutine type of request handlers and of every call that waits for
// the database: a Task runs on the executor of the coroutine that awaits it
// (for the agent, the I/O thread of the request's connection), and the thread
// serves other connections while it waits.
//
// Arguments: a Task keeps references it was given; co_await each call in the
// expression that makes its arguments and never keep a Task for later.
#include <boost/asio/awaitable.hpp>

namespace zandrel {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zandrel
