#pragma once
// A pool of asynchronous connections (async_connection.h) for one I/O
// thread; its settings, limits, parameters and rows are types.h's.
//
// Threads: one AsyncPool per io_context thread, never shared between
// threads: every call, every lease and every lease's destruction happens on
// the pool's executor (its one thread), so the pool takes no lock. A
// coroutine that needs a connection or a transaction slot while none is
// free waits asynchronously (the thread serves other coroutines meanwhile),
// at most `acquire_timeout`, and then fails with an error saying so.
//
// Ownership: AsyncPool::Open returns a shared pool; every lease (AsyncLease,
// AsyncTransaction) holds a reference to it, so the pool lives until its last
// lease is gone. A lease gives its connection back when destroyed; a broken
// connection is closed instead.
//
// Limits: at most `max_open` connections and `max_idle`
// idle ones (a connection given back while a coroutine waits goes straight
// to that coroutine; one beyond max_idle is closed once it has lain unused
// for `idle_linger`, not at once); at most `max_transactions` open transactions
// (0: half of max_open, at least 1); an idle connection is looked at on its
// socket before use (no round trip) and pinged when it lay unused for
// `ping_idle_after`, and replaced by a newly opened one when either finds it
// dead; a read (Query, QueryRow) that fails with a connection-level error on
// a connection taken from the idle list, before anything else ran on it, runs
// once more on a newly opened connection; a write (Exec, and every statement
// of a transaction) is never sent twice. Every wait for the server is bounded
// by the connect, read and write limits (async_connection.h).
//
// Transactions: rolled back when destroyed unless Commit() succeeded; their
// statements are never retried on another connection.
//
// Abort: the server can end a transaction on its own: a deadlock (1213), a
// lock wait timeout when the server is set to roll the transaction back
// (1205), a lost or killed connection, a statement that commits implicitly.
// After a server error the transaction asks the server whether it is still
// open, and after every successful statement it reads the server's status.
// Once the transaction is gone it is aborted: every later statement and
// Commit() fail at once, without reaching the server, with the error
// "transaction was aborted by the server: <cause>", and Rollback() reports
// the same error. So no statement meant for the transaction ever runs in
// autocommit. Errors that leave the transaction open (a duplicate key, a
// lock wait timeout that rolled back only its statement) do not abort it.
//
// One destroyed
// while still open is rolled back asynchronously: the destructor spawns the
// ROLLBACK on the pool's executor and the connection goes back to the pool
// once the server has answered (it is closed instead when the rollback fails,
// or when the connection was already broken). If the executor never runs the
// spawned rollback, the connection is closed with it, and the server rolls
// the transaction back. A rollback that throws (out of memory, say) closes
// the connection too, so the pool never loses its place, and is reported
// once through the pool's report (SetReport).
//
// Arguments: as in async_connection.h, co_await each call in the expression
// that makes its arguments.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/mysql/async_connection.h"
#include "platform/mysql/error.h"
#include "platform/mysql/types.h"

namespace zandrel::mysql {

class AsyncPool;
class AsyncTransaction;

// How a transaction sees what others commit while it runs.
enum class Isolation {
  kDefault,  // the connection's level (the server's default: REPEATABLE READ)
  // READ COMMITTED for this one transaction: each statement reads what is
  // committed when it starts, and locking reads take no gap locks.
  kReadCommitted,
};

// Query, QueryRow and Exec with the arguments written out, for a class that
// has them taking a ParamList (brought in with `using AsyncSqlForms::Query;`
// and the like). The parameters live in the coroutine until it ends.
template <class Derived>
class AsyncSqlForms {
 public:
  template <Bindable... A>
  boost::asio::awaitable<Result<Rows>> Query(std::string_view sql, const A&... args) {
    const std::vector<Param> params = Params(args...);
    co_return co_await Self().Query(sql, ParamList(params));
  }
  template <Bindable... A>
  boost::asio::awaitable<Result<Row>> QueryRow(std::string_view sql, const A&... args) {
    const std::vector<Param> params = Params(args...);
    co_return co_await Self().QueryRow(sql, ParamList(params));
  }
  template <Bindable... A>
  boost::asio::awaitable<Result<std::uint64_t>> Exec(std::string_view sql, const A&... args) {
    const std::vector<Param> params = Params(args...);
    co_return co_await Self().Exec(sql, ParamList(params));
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// A leased connection; statements run on this one connection.
class AsyncLease : public AsyncSqlForms<AsyncLease> {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  AsyncLease(AsyncLease&& other) noexcept = default;
  AsyncLease& operator=(AsyncLease&& other) noexcept;
  AsyncLease(const AsyncLease&) = delete;
  AsyncLease& operator=(const AsyncLease&) = delete;
  ~AsyncLease();

  // A statement that changes nothing; may be sent again (see the file comment).
  Awaitable<Result<Rows>> Query(std::string_view sql, ParamList params);
  // The first row; no row is Error::NoRows().
  Awaitable<Result<Row>> QueryRow(std::string_view sql, ParamList params);
  // Rows changed (not merely matched). Never sent twice.
  Awaitable<Result<std::uint64_t>> Exec(std::string_view sql, ParamList params);

  using AsyncSqlForms::Exec;
  using AsyncSqlForms::Query;
  using AsyncSqlForms::QueryRow;

  // The server's id of this connection (as `select connection_id()`).
  std::uint64_t ThreadId() const { return connection_ ? connection_->ThreadId() : 0; }

 private:
  friend class AsyncPool;
  friend class AsyncTransaction;
  AsyncLease(std::shared_ptr<AsyncPool> pool, std::unique_ptr<AsyncConnection> connection,
             bool from_idle);

  // Runs `op` on the connection; on a stale idle connection, once more on a
  // newly opened one. Only for operations that may be repeated safely.
  template <class T, class Op>
  Awaitable<Result<T>> WithRetry(Op op);
  Awaitable<Result<Rows>> Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                              bool repeatable);

  std::shared_ptr<AsyncPool> pool_;
  std::unique_ptr<AsyncConnection> connection_;
  bool pristine_ = false;  // taken from the idle list, nothing sent on it yet
};

// A transaction on one leased connection; see the file comment for how it
// ends when destroyed open and how the server may abort it.
class AsyncTransaction : public AsyncSqlForms<AsyncTransaction> {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  AsyncTransaction(AsyncTransaction&& other) noexcept;
  AsyncTransaction& operator=(AsyncTransaction&&) = delete;
  AsyncTransaction(const AsyncTransaction&) = delete;
  AsyncTransaction& operator=(const AsyncTransaction&) = delete;
  ~AsyncTransaction();

  Awaitable<Result<Rows>> Query(std::string_view sql, ParamList params);
  Awaitable<Result<Row>> QueryRow(std::string_view sql, ParamList params);
  Awaitable<Result<std::uint64_t>> Exec(std::string_view sql, ParamList params);

  using AsyncSqlForms::Exec;
  using AsyncSqlForms::Query;
  using AsyncSqlForms::QueryRow;

  // Prepares `sql` on the transaction's connection (kept for its later
  // statements) without running it.
  Awaitable<Result<void>> Prepare(std::string_view sql);

  Awaitable<Result<void>> Commit();
  Awaitable<Result<void>> Rollback();

  // True once the server ended the transaction on its own.
  bool Aborted() const { return abort_cause_.has_value(); }
  std::uint64_t ThreadId() const { return lease_.ThreadId(); }
  // The first id generated by the transaction's last statement without a
  // result set (0 when it generated none).
  std::uint64_t LastInsertId() const;

  // Call before taking named locks (GET_LOCK) on the transaction's
  // connection: they belong to the connection, not to the transaction, so they
  // are released (RELEASE_ALL_LOCKS) once the transaction has ended, and a
  // connection on which that cannot be done is closed, never given back
  // holding them.
  void ReleaseNamedLocksAtEnd() { named_locks_ = true; }

  // Closes the transaction's connection now (after a COMMIT that got no
  // answer, say): the server then ends the connection, running what it received
  // before the close, a COMMIT included, and rolling back an open transaction.
  void CloseConnection();

 private:
  friend class AsyncPool;
  explicit AsyncTransaction(AsyncLease lease);
  Result<void> Usable() const;
  Awaitable<Result<Rows>> Run(std::string_view sql, ParamList params, std::uint64_t* affected);
  Error AbortError() const;
  Awaitable<Result<void>> End(bool commit);
  Awaitable<void> ReleaseNamedLocks();
  void ReleaseSlot();

  AsyncLease lease_;
  bool open_ = true;
  std::optional<Error> abort_cause_;
  bool holds_slot_ = false;
  bool named_locks_ = false;
};

class AsyncPool : public std::enable_shared_from_this<AsyncPool>, public AsyncSqlForms<AsyncPool> {
 public:
  using Executor = boost::asio::any_io_executor;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  // Makes the pool on `executor` and opens one connection with a ping, so
  // that an unreachable server or a refused login shows here; the connection
  // stays in the pool.
  static Awaitable<Result<std::shared_ptr<AsyncPool>>> Open(Executor executor, Settings settings,
                                                            Limits limits);
  // Makes the pool on `executor` without opening a connection: the first
  // call that needs one opens it.
  static std::shared_ptr<AsyncPool> Make(Executor executor, Settings settings, Limits limits);

  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;
  ~AsyncPool();

  // An idle connection (checked first), else a new one while fewer than
  // max_open exist, else the first one given back within acquire_timeout
  // (or `wait`).
  Awaitable<Result<AsyncLease>> Acquire();
  Awaitable<Result<AsyncLease>> Acquire(std::chrono::milliseconds wait);

  // Each on a connection of its own for the one statement. Query and
  // QueryRow may be sent again, Exec never.
  Awaitable<Result<Rows>> Query(std::string_view sql, ParamList params);
  Awaitable<Result<Row>> QueryRow(std::string_view sql, ParamList params);
  Awaitable<Result<std::uint64_t>> Exec(std::string_view sql, ParamList params);
  // A transaction slot (waiting at most acquire_timeout for one), a
  // connection, START TRANSACTION (at `isolation`).
  Awaitable<Result<AsyncTransaction>> Begin(Isolation isolation = Isolation::kDefault);

  using AsyncSqlForms::Exec;
  using AsyncSqlForms::Query;
  using AsyncSqlForms::QueryRow;

  // What the pool holds; callable from any thread (the figures are copied
  // after each change on the pool's thread, each read on its own).
  Stats CurrentStats() const;
  const Executor& GetExecutor() const { return executor_; }

  // Receives the lines the pool prints: the failures no caller is left to
  // hear of (a rollback it runs for a transaction destroyed open). The
  // default writes them to standard error. Set it before the pool's first
  // use; it is called on the pool's thread.
  using Report = std::function<void(std::string_view line)>;
  void SetReport(Report report);

 private:
  friend class AsyncLease;
  friend class AsyncTransaction;
  struct Waiter;
  struct Taken {
    std::unique_ptr<AsyncConnection> connection;
    bool from_idle = false;
  };

  AsyncPool(Executor executor, Settings settings, Limits limits);

  // A connection: from the idle list unless `fresh`, else newly opened,
  // waiting at most `wait` for one while max_open are in use.
  Awaitable<Result<Taken>> Take(bool fresh, std::chrono::milliseconds wait);
  // Parks `waiter` in `queue` until something is handed to it or its time
  // runs out; it is out of the queue afterwards.
  Awaitable<void> Park(std::list<Waiter*>& queue, Waiter& waiter,
                       std::chrono::steady_clock::time_point deadline);
  // A connection back from a lease: to a waiter, to the idle list, or closed.
  void Give(std::unique_ptr<AsyncConnection> connection);
  // The place of a connection that was closed or never opened: to a waiter
  // (who opens one), else freed.
  void Release();
  Awaitable<Result<void>> TakeTransactionSlot();
  void GiveTransactionSlot();
  // Closes the idle connections beyond max_idle that have lain unused for
  // idle_linger, and arms the trim timer for the rest of them.
  void TrimIdle() noexcept;
  // Copies the accounting below for CurrentStats.
  void Publish();

  Executor executor_;
  Settings settings_;
  Limits limits_;
  std::vector<std::unique_ptr<AsyncConnection>> idle_;  // most recently used last
  boost::asio::steady_timer trim_timer_;                // runs TrimIdle
  bool trim_armed_ = false;
  std::size_t open_ = 0;
  std::size_t transactions_ = 0;
  std::list<Waiter*> connection_waiters_;  // first come, first served
  std::list<Waiter*> transaction_waiters_;
  Report report_;
  struct Published {
    std::atomic<std::size_t> open{0}, idle{0}, waiting{0}, transactions{0};
  } published_;
};

}  // namespace zandrel::mysql
