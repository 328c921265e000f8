#pragma once
// The agent's one database pool and the calls that handlers make through it.
//
// Lifetime: main copies the settings once with SetDbSettings during start-up
// and then calls InitDB. The pool, once connected, lives for the rest of the
// process and is never closed. Its reference is published atomically: a
// request sees either no pool or the complete one.
//
// Database down: while no pool is ready after InitDB has run, a call that
// needs the database tries InitDB again, at most once per kDbRetryInterval
// and never two attempts at once (a caller that finds an attempt running does
// not wait for it). Until an attempt succeeds each call fails with the error
// "database not connected", and each failed attempt prints the same
// "connect DB failed, err:" line as the first.
//
// Threads: SetDbSettings and InitDB are for the main thread during start-up;
// every other function may be called from any request thread at once.
// Statements of a Transaction or Statement run on the thread holding it.
//
// Usage in a handler:
//   auto acc = store::QueryRow<Account>("select ... where account_id=?", id);
//   if (!acc) log::PrintLine("...:" + acc.Err().Text());
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/pool.h"
#include "platform/mysql/row_mapper.h"
#include "platform/record.h"

namespace zandrel::store {

// Least time between two connection attempts while the database is down.
inline constexpr std::chrono::milliseconds kDbRetryInterval = std::chrono::seconds(5);

// Where the pool connects (the password is a secret: never print, log or show
// it) and its limits. The time limits bound each connect, each read of a
// reply and each write of a request; a statement on a database that stopped
// answering fails within them instead of holding its request.
void SetDbSettings(mysql::Settings settings, mysql::Limits limits = {});

// Opens the pool; the failure's text is the connection error. Prints
// "connect DB failed, err:<error>" on failure and "连接数据库成功" on success.
// Does nothing and succeeds when a pool is ready already.
Result<void> InitDB();

// The ready pool; when there is none, a rate-limited new attempt (see above)
// and, if that does not connect, the error "database not connected".
mysql::Result<std::shared_ptr<mysql::Pool>> ReadyPool();

// The pool when one is ready, else nullptr; never tries to connect (for
// metrics and other readers that must not wait).
std::shared_ptr<mysql::Pool> CurrentPool();

// ---- Statements on the shared pool, each on a connection of its own.

// The first row into R; no row is the error whose Text() is
// "sql: no rows in result set" (IsNoRows()).
template <record::Described R, mysql::Bindable... A>
mysql::Result<R> QueryRow(std::string_view sql, const A&... args) {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  auto row = (*pool)->QueryRow(sql, args...);
  if (!row) return row.Err();
  return mysql::MapRow<R>(std::move(*row));
}

namespace detail {
// Runs a query on the shared pool and hands its rows, to consume, to `map`.
template <class Map, mysql::Bindable... A>
auto QueryMapped(Map map, std::string_view sql, const A&... args)
    -> decltype(map(std::declval<mysql::Rows&&>())) {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  auto rows = (*pool)->Query(sql, args...);
  if (!rows) return rows.Err();
  return map(std::move(*rows));
}
}  // namespace detail

// Every row into R, in the server's order.
template <record::Described R, mysql::Bindable... A>
mysql::Result<std::vector<R>> QueryRows(std::string_view sql, const A&... args) {
  return detail::QueryMapped([](mysql::Rows&& rows) { return mysql::MapRows<R>(std::move(rows)); },
                             sql, args...);
}

// A one-column result as texts (a NULL value is an error).
template <mysql::Bindable... A>
mysql::Result<std::vector<std::string>> QueryStrings(std::string_view sql, const A&... args) {
  return detail::QueryMapped([](mysql::Rows&& rows) { return mysql::MapStrings(rows); }, sql,
                             args...);
}

// The single integer of a one-column, one-row result, such as count(*).
template <mysql::Bindable... A>
mysql::Result<std::int64_t> QueryInt(std::string_view sql, const A&... args) {
  return detail::QueryMapped([](mysql::Rows&& rows) { return mysql::MapInt(rows); }, sql, args...);
}

// Runs a statement without a result; returns the rows it changed.
template <mysql::Bindable... A>
mysql::Result<std::uint64_t> Exec(std::string_view sql, const A&... args) {
  auto pool = ReadyPool();
  if (!pool) return pool.Err();
  return (*pool)->Exec(sql, args...);
}

// The same with the parameters already in a list (e.g. mysql::ColumnParams).
mysql::Result<std::uint64_t> ExecParams(std::string_view sql, mysql::ParamList params);

// Prepares a statement for running it several times (statement->Exec(...)).
// It holds one pooled connection until destroyed.
mysql::Result<mysql::Statement> Prepare(std::string_view sql);

// Starts a transaction on a pooled connection. It rolls back when destroyed
// unless tx->Commit() succeeded.
mysql::Result<mysql::Transaction> Begin();

// ---- Inside a transaction: the first row into R, read on the transaction's
// own connection (it sees the transaction's own changes). Every other
// statement of a transaction goes through the Transaction itself.

template <record::Described R, mysql::Bindable... A>
mysql::Result<R> QueryRow(mysql::Transaction& tx, std::string_view sql, const A&... args) {
  auto row = tx.QueryRow(sql, args...);
  if (!row) return row.Err();
  return mysql::MapRow<R>(std::move(*row));
}

// ---- For tests only.

// Sets the least time between connection attempts (kDbRetryInterval).
void SetDbRetryInterval(std::chrono::milliseconds interval);
// Forgets the pool and the last attempt, as before the first InitDB.
void ResetDbForTest();

}  // namespace zandrel::store
