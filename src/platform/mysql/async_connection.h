#pragma once
// One MariaDB connection driven by Asio instead of a blocked thread: every
// call is a coroutine that suspends while the server is busy, so one I/O
// thread can keep many connections working at once. Built on the client
// library's non-blocking calls (each says which socket events it waits for;
// the connection waits for them on its executor and continues the call).
//
// Ownership and threads: an AsyncConnection belongs to one executor (one
// I/O thread) and to one owner (a pool or a lease); all its calls run on
// that executor, one at a time: a call must be finished before the next one
// starts. Destroying it closes its statements and its connection (the close
// only queues a few bytes on the socket, it never waits for the server);
// destroy it only while no call is suspended.
//
// Arguments: the coroutines keep `sql` and `params` as views. Co_await the
// call in the expression that makes its arguments (temporaries live until
// the co_await has finished); never keep the awaitable for later.
//
// Statements are prepared once per SQL text and kept (at most
// `Limits::statement_cache`, the least recently used one closed to make
// room); values come back as text with NULL kept apart (types.h).
//
// Time limits: every wait for the socket is bounded, while connecting by
// `connect_timeout`, afterwards by `read_timeout` when waiting for the
// server's answer and `write_timeout` when waiting to send (the library's
// own limit wins where it asks for one). A wait that runs out, and every
// connection-level error, marks the connection broken: it fails its call,
// every later call fails at once with a connection-level error (2006)
// without touching the socket, and its owner closes it. Failures are Result
// values; no database error is thrown.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"

struct st_mysql;
struct st_mysql_stmt;

namespace zandrel::mysql {

class AsyncConnection {
 public:
  using Executor = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  // Connects on `executor` with the time limits of `limits`, the client
  // character set utf8mb4 and the connection's lock wait timeout. Never
  // reconnects by itself.
  static Awaitable<Result<std::unique_ptr<AsyncConnection>>> Open(Executor executor,
                                                                  Settings settings, Limits limits);

  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;
  ~AsyncConnection();

  // A statement with a result set (an empty one for statements without).
  Awaitable<Result<Rows>> Query(std::string_view sql, ParamList params);
  // Rows changed (not merely matched) by the statement.
  Awaitable<Result<std::uint64_t>> Exec(std::string_view sql, ParamList params);
  // Prepares `sql` unless it is prepared already.
  Awaitable<Result<void>> Prepare(std::string_view sql);

  // Runs `sql` as a prepared statement with `params`; `affected`, when
  // given, receives the rows changed. `contacted` is set once anything was
  // sent (a prepare or the execution); a cached statement with a wrong
  // number of parameters fails before anything is sent.
  Awaitable<Result<Rows>> Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                              bool& contacted);
  Awaitable<Result<void>> Prepare(std::string_view sql, bool& contacted);

  Awaitable<Result<void>> Ping();
  Awaitable<Result<void>> Begin();  // START TRANSACTION
  // SET TRANSACTION ISOLATION LEVEL READ COMMITTED (the next transaction
  // only, not the connection), then START TRANSACTION.
  Awaitable<Result<void>> BeginReadCommitted();
  Awaitable<Result<void>> Commit();
  Awaitable<Result<void>> Rollback();

  // Asks the server whether a transaction is open (`select @@in_transaction`);
  // for after an error, whose reply carries no status.
  Awaitable<Result<bool>> AskInTransaction();
  // Whether the status of the server's last successful reply says that a
  // transaction is open.
  bool StatusInTransaction() const;

  // True after a connection-level error or a wait that ran out.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  // True when the server or a proxy closed the idle connection, or sent
  // something unasked (the notice of a kill): seen on the socket without a
  // round trip.
  bool PeerClosed() const;
  std::uint64_t ThreadId() const;
  std::size_t CachedStatements() const { return cache_.size(); }
  // The first generated id of the last statement Run without a result set
  // (0 when it generated none).
  std::uint64_t LastInsertId() const { return last_insert_id_; }
  const Executor& GetExecutor() const { return executor_; }

  // When the connection last went back to a pool's idle list.
  Clock::time_point IdleSince() const { return idle_since_; }
  void MarkIdle(Clock::time_point now) { idle_since_ = now; }

 private:
  struct Cached {
    std::string sql;
    st_mysql_stmt* stmt;
  };
  using CacheList = std::list<Cached>;

  AsyncConnection(Executor executor, st_mysql* mysql, const Limits& limits);

  // Runs one non-blocking call to its end: `status` is what its start
  // returned, `cont(events)` continues it and returns the new status.
  template <class Cont>
  Awaitable<void> Finish(int status, Cont cont);
  // Waits for the events of `status` (read, write, the library's timeout)
  // or the connection's own limit; returns the events that happened.
  Awaitable<int> WaitFor(int status);
  // The time limit of the socket waits: `deadline_` moves with each wait;
  // one timer wait, re-armed only when it fires before the deadline, ends a
  // wait that overruns it. So a wait that the server answers in time costs
  // no timer operation.
  void ArmDeadline() noexcept;
  void EndWait() noexcept;  // ends the socket wait under way as timed out
  // Keeps the waited descriptor (a duplicate of our own) on the library's
  // current socket; closes the duplicate when the library has closed or
  // replaced its socket.
  void FollowSocket();
  void ReleaseSocket();

  Awaitable<Result<st_mysql_stmt*>> Prepared(std::string_view sql, bool& contacted);
  Awaitable<Result<Rows>> FetchAll(st_mysql_stmt* stmt);
  Awaitable<Result<void>> Command(std::string_view sql);
  Error Fail(Error e);

  Executor executor_;
  st_mysql* mysql_;
  Limits limits_;
  boost::asio::posix::stream_descriptor socket_;  // never closes: the library owns the fd
  int socket_fd_ = -1;  // the library's descriptor that socket_ duplicates, -1 for none
  boost::asio::steady_timer timer_;        // the deadline of socket waits (ArmDeadline)
  boost::asio::steady_timer sleep_timer_;  // a wait for the library's timeout alone
  Clock::time_point deadline_ = Clock::time_point::max();  // of the socket wait under way
  bool waiting_ = false;                                   // a socket wait is under way
  bool armed_ = false;                                     // timer_ has a wait pending
  bool deadline_hit_ = false;  // the timer ended the socket wait under way
  // False once the connection is destroyed; shared with the timer's handler.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool connecting_ = false;
  bool timed_out_ = false;  // the last call's wait ran out
  bool broken_ = false;
  std::size_t cache_capacity_;
  CacheList cache_;  // most recently used first
  // Keys view the `sql` of the list entries, which never move.
  std::unordered_map<std::string_view, CacheList::iterator> index_;
  Clock::time_point idle_since_{};
  std::uint64_t last_insert_id_ = 0;
};

}  // namespace zandrel::mysql
