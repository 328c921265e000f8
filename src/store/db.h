#pragma once
// The agent's database pool and the calls that handlers make through it.
//
// One pool per I/O thread: each thread that serves requests has its own
// share of the connections (Limits::max_open divided by the number of
// threads, SetDbSettings), used only by coroutines on that thread, so a
// request never waits for another thread. Every call here is a coroutine
// (Task): co_await it on the I/O thread; while the server is busy the thread
// serves other connections. The share of a thread is made on its first call
// and closed with the thread's io_context.
//
// How a handler reaches its pool: through its executor, never a parameter.
// Each share is an Asio service of an io_context; LocalPool looks at the
// calling coroutine's executor and takes (or makes) the service of that
// executor's context. So the pool is that of whatever context runs the
// coroutine: on the server, the connection's I/O thread; in a test or a
// tool (RunTask), the io_context it gives, which thereby gives the handler a
// pool of its own, kept from one run on it to the next.
//
// Lifetime: main copies the settings once with SetDbSettings during start-up
// and then calls InitDB, which connects once to show whether the database
// answers. Once it has answered, each thread's share opens its connections
// as they are needed.
//
// Database down: until the database has answered once (InitDB failed, or
// has not run), a call that needs the database tries again, at most once per
// kDbRetryInterval and never two attempts at once in the whole process (a
// caller that finds an attempt running does not wait for it). Until an
// attempt succeeds each call fails with the error "database not connected",
// and each failed attempt prints the same "connect DB failed, err:" line as
// the first; the attempt that succeeds prints "连接数据库成功".
//
// Usage in a handler:
//   auto acc = co_await store::QueryRow<Account>("select ... where account_id=?", id);
//   if (!acc) log::PrintLine("...:" + acc.Err().Text());
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/async_pool.h"
#include "platform/mysql/error.h"
#include "platform/mysql/row_mapper.h"
#include "platform/record.h"
#include "platform/result.h"
#include "platform/task.h"

namespace zandrel::store {

// Least time between two connection attempts while the database is down.
inline constexpr std::chrono::milliseconds kDbRetryInterval = std::chrono::seconds(5);

// Where the pool connects (the password is a secret: never print, log or show
// it), its limits for the whole agent, and the number of I/O threads that
// share them. The time limits bound each connect, each read of a reply and
// each write of a request; a statement on a database that stopped answering
// fails within them instead of holding its request.
void SetDbSettings(mysql::Settings settings, mysql::Limits limits = {}, std::size_t threads = 1);

// The limits of one thread's share: max_open and max_idle divided by the
// threads (rounded up, at least 1), explicit transaction slots likewise.
mysql::Limits ShareLimits(const mysql::Limits& limits, std::size_t threads);

// Connects once, with a ping, on the calling thread (start-up); the failure's
// text is the connection error. Prints "connect DB failed, err:<error>" on
// failure and "连接数据库成功" on success. Does nothing and succeeds when the
// database has answered already.
Result<void> InitDB();

// The pool of the calling coroutine's I/O thread; while the database has not
// answered yet, a rate-limited new attempt (see above) and, if that does not
// connect, the error "database not connected".
Task<mysql::Result<std::shared_ptr<mysql::AsyncPool>>> LocalPool();

// The figures of every thread's pool added up (zero before the first), and
// the limits of all the I/O threads' shares; never waits (for metrics).
mysql::Stats CurrentStats();

// ---- Statements on this thread's pool, each on a connection of its own.

// The first row into R; no row is the error whose Text() is
// "sql: no rows in result set" (IsNoRows()).
template <record::Described R, mysql::Bindable... A>
Task<mysql::Result<R>> QueryRow(std::string_view sql, const A&... args) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  auto row = co_await (*pool)->QueryRow(sql, args...);
  if (!row) co_return row.Err();
  co_return mysql::MapRow<R>(std::move(*row));
}

// The rows of a query, to be mapped by the caller.
template <mysql::Bindable... A>
Task<mysql::Result<mysql::Rows>> Query(std::string_view sql, const A&... args) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Query(sql, args...);
}

// Every row into R, in the server's order.
template <record::Described R, mysql::Bindable... A>
Task<mysql::Result<std::vector<R>>> QueryRows(std::string_view sql, const A&... args) {
  auto rows = co_await Query(sql, args...);
  if (!rows) co_return rows.Err();
  co_return mysql::MapRows<R>(std::move(*rows));
}

// A one-column result as texts (a NULL value is an error).
template <mysql::Bindable... A>
Task<mysql::Result<std::vector<std::string>>> QueryStrings(std::string_view sql, const A&... args) {
  auto rows = co_await Query(sql, args...);
  if (!rows) co_return rows.Err();
  co_return mysql::MapStrings(*rows);
}

// The single integer of a one-column, one-row result, such as count(*).
template <mysql::Bindable... A>
Task<mysql::Result<std::int64_t>> QueryInt(std::string_view sql, const A&... args) {
  auto rows = co_await Query(sql, args...);
  if (!rows) co_return rows.Err();
  co_return mysql::MapInt(*rows);
}

// Runs a statement without a result; returns the rows it changed.
template <mysql::Bindable... A>
Task<mysql::Result<std::uint64_t>> Exec(std::string_view sql, const A&... args) {
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Exec(sql, args...);
}

// The same with the parameters already in a list (e.g. mysql::ColumnParams).
Task<mysql::Result<std::uint64_t>> ExecParams(std::string_view sql, mysql::ParamList params);

// Starts a transaction on a connection of this thread's pool (at
// `isolation`). It rolls back when destroyed unless co_await tx->Commit()
// succeeded.
Task<mysql::Result<mysql::AsyncTransaction>> Begin(
    mysql::Isolation isolation = mysql::Isolation::kDefault);

// ---- Inside a transaction: the first row into R, read on the transaction's
// own connection (it sees the transaction's own changes). Every other
// statement of a transaction goes through the transaction itself.

template <record::Described R, mysql::Bindable... A>
Task<mysql::Result<R>> QueryRow(mysql::AsyncTransaction& tx, std::string_view sql,
                                const A&... args) {
  auto row = co_await tx.QueryRow(sql, args...);
  if (!row) co_return row.Err();
  co_return mysql::MapRow<R>(std::move(*row));
}

// ---- For tests only.

// Sets the least time between connection attempts (kDbRetryInterval).
void SetDbRetryInterval(std::chrono::milliseconds interval);
// Forgets that the database answered and the last attempt, as before the
// first InitDB. Pools of running threads are kept.
void ResetDbForTest();

}  // namespace zandrel::store
