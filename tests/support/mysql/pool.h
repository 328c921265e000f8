#pragma once
// A blocking connection pool over MariaDB Connector/C, for the tests, the
// benchmarks and the cluster proof: they set up and inspect the database from
// plain threads. The agent itself uses the asynchronous pool
// (platform/mysql/async_pool.h), which keeps this pool's contract with
// coroutines instead of blocked threads.
//
// Ownership and lifetime: Pool::Open returns a shared Pool. Every lease
// (Connection, Statement, Transaction) holds a reference to its pool, so the
// pool lives until its last lease is gone; a lease gives its connection back
// when it is destroyed. A connection that failed with a connection-level error
// is closed instead of given back.
//
// Threads: a Pool may be used by any number of threads at once. A lease
// (Connection, Statement, Transaction) belongs to one thread at a time.
//
// Limits and statements as platform/mysql/types.h describes them, besides
// one idle connection for each thread waiting for a connection (a connection
// given back then goes to a waiter instead of being closed and opened anew);
// one beyond max_idle is closed the moment it comes back (idle_linger is not
// used here).
//
// Staleness: the client library never reconnects by itself. A connection
// taken from the idle list is first looked at on its socket (no round trip):
// one the server or a proxy closed meanwhile is closed and a new one opened in
// its place. One that lay unused for `ping_idle_after` (5 s) or longer is
// also pinged first, and replaced the same way when the ping fails. A read (Query, QueryRow) that
// still fails with a connection-level error on a connection taken from the idle list, before
// anything else ran on that connection, is run once more on a newly opened
// connection. A write (Exec, and every statement of a transaction) is never
// sent twice: the server may have run it before the connection died. Query
// and QueryRow are therefore for statements that change nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mysql/error.h"
#include "platform/mysql/types.h"

namespace zandrel::mysql {

class Pool;
class Session;  // one Connector/C connection with its prepared statements
class Transaction;

// Query, QueryRow and Exec with the arguments written out, for a class that
// has them taking a ParamList; the class brings them in with
// `using SqlForms::Query;` and the like.
template <class Derived>
class SqlForms {
 public:
  template <Bindable... A>
  Result<Rows> Query(std::string_view sql, const A&... args) {
    return Self().Query(sql, ParamList(Params(args...)));
  }
  template <Bindable... A>
  Result<Row> QueryRow(std::string_view sql, const A&... args) {
    return Self().QueryRow(sql, ParamList(Params(args...)));
  }
  template <Bindable... A>
  Result<std::uint64_t> Exec(std::string_view sql, const A&... args) {
    return Self().Exec(sql, ParamList(Params(args...)));
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// A leased connection. Statements run on this one connection.
class Connection : public SqlForms<Connection> {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement that changes nothing; may be sent again (see the file comment).
  Result<Rows> Query(std::string_view sql, ParamList params);
  // The first row; no row is Error::NoRows().
  Result<Row> QueryRow(std::string_view sql, ParamList params);
  // Rows changed (not merely matched) by the statement. Never sent twice.
  Result<std::uint64_t> Exec(std::string_view sql, ParamList params);

  using SqlForms::Exec;
  using SqlForms::Query;
  using SqlForms::QueryRow;

  // Starts a transaction on this connection; the lease moves into it.
  Result<Transaction> Begin() &&;

  // The server's id of this connection (as `select connection_id()`).
  std::uint64_t ThreadId() const;

 private:
  friend class Pool;
  friend class Statement;
  friend class Transaction;
  Connection(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session, bool from_idle);

  // Runs `op` on the session; on a stale idle connection, once more on a
  // newly opened one (see the file comment). Only for operations that may be
  // repeated safely: reads, prepares, starting a transaction.
  template <class T>
  Result<T> WithRetry(const std::function<Result<T>(Session&, bool& contacted)>& op);
  // A statement on this connection; `repeatable` allows WithRetry.
  Result<Rows> Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                   bool repeatable);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Session> session_;
  bool pristine_ = false;  // taken from the idle list, nothing sent on it yet
};

// A statement prepared on a leased connection, for running it several times.
// Holds its connection until destroyed.
class Statement {
 public:
  Result<Rows> Query(ParamList params);
  Result<Row> QueryRow(ParamList params);
  Result<std::uint64_t> Exec(ParamList params);

  template <Bindable... A>
  Result<Rows> Query(const A&... args) {
    return Query(ParamList(Params(args...)));
  }
  template <Bindable... A>
  Result<Row> QueryRow(const A&... args) {
    return QueryRow(ParamList(Params(args...)));
  }
  template <Bindable... A>
  Result<std::uint64_t> Exec(const A&... args) {
    return Exec(ParamList(Params(args...)));
  }

 private:
  friend class Pool;
  Statement(Connection connection, std::string sql);

  Connection connection_;
  std::string sql_;
};

// A transaction on one leased connection. Rolled back when destroyed unless
// Commit() succeeded. Its statements are never retried on another connection.
//
// Abort: as the asynchronous pool's transactions (platform/mysql/async_pool.h)
// are aborted when the server ends them on its own; Aborted() tells.
class Transaction : public SqlForms<Transaction> {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<Rows> Query(std::string_view sql, ParamList params);
  Result<Row> QueryRow(std::string_view sql, ParamList params);
  Result<std::uint64_t> Exec(std::string_view sql, ParamList params);

  using SqlForms::Exec;
  using SqlForms::Query;
  using SqlForms::QueryRow;

  Result<void> Commit();
  Result<void> Rollback();

  // True once the server ended the transaction on its own (see above).
  bool Aborted() const { return abort_cause_.has_value(); }

  std::uint64_t ThreadId() const { return connection_.ThreadId(); }

 private:
  friend class Connection;
  friend class Pool;
  explicit Transaction(Connection connection);
  // Ok while statements may run: not ended, not aborted, connection present.
  Result<void> Usable() const;
  // Runs a statement and marks the transaction aborted when the server no
  // longer has it open afterwards.
  Result<Rows> Run(std::string_view sql, ParamList params, std::uint64_t* affected);
  Error AbortError() const;
  Result<void> End(bool commit);

  // Gives back the pool's transaction slot, once.
  void ReleaseSlot();

  Connection connection_;
  bool open_ = true;                  // neither committed nor rolled back yet
  std::optional<Error> abort_cause_;  // why the server ended the transaction
  bool holds_slot_ = false;           // taken by Pool::Begin, given back when it ends
};

class Pool : public std::enable_shared_from_this<Pool>, public SqlForms<Pool> {
 public:
  // Makes the pool and opens one connection with a ping, so that an
  // unreachable server or a refused login shows here. The connection stays
  // in the pool for later use.
  static Result<std::shared_ptr<Pool>> Open(Settings settings, Limits limits = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection (pinged first when it lay unused for ping_idle_after),
  // else a new one while fewer than max_open exist, else the first one given
  // back within acquire_timeout.
  Result<Connection> Acquire();
  // The same, waiting at most `wait` instead of acquire_timeout when every
  // connection is leased (for quick probes such as a readiness check).
  Result<Connection> Acquire(std::chrono::milliseconds wait);

  // Each runs on a connection of its own for the one statement. Query and
  // QueryRow may be sent again, Exec never (see the file comment).
  Result<Rows> Query(std::string_view sql, ParamList params);
  Result<Row> QueryRow(std::string_view sql, ParamList params);
  Result<std::uint64_t> Exec(std::string_view sql, ParamList params);
  Result<Statement> Prepare(std::string_view sql);
  Result<Transaction> Begin();

  using SqlForms::Exec;
  using SqlForms::Query;
  using SqlForms::QueryRow;

  Stats CurrentStats() const;

 private:
  friend class Connection;
  friend class Transaction;
  struct State;
  Pool(Settings settings, Limits limits);

  // A session: from the idle list unless `fresh`, else newly opened.
  struct Taken {
    std::unique_ptr<Session> session;
    bool from_idle = false;
  };
  Result<Taken> Take(bool fresh);
  Result<Taken> Take(bool fresh, std::chrono::milliseconds wait);
  // Frees the slot of a connection that was closed or never opened.
  void Release();
  void Give(std::unique_ptr<Session> session);
  // A slot for one open transaction (Limits::max_transactions), waiting at
  // most acquire_timeout for one; and giving it back.
  Result<void> TakeTransactionSlot();
  void GiveTransactionSlot();

  std::unique_ptr<State> state_;
};

}  // namespace zandrel::mysql
