#pragma once
// A connection pool over MariaDB Connector/C.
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
// Limits: at most `max_open` connections (20) exist at once and at most
// `max_idle` (10) are kept open while unused, besides one for each thread
// waiting for a connection (a connection given back then goes to a waiter
// instead of being closed and opened anew). A thread that needs a
// connection while all are leased waits at most `acquire_timeout`
// (kAcquireTimeout, 30 seconds); then its statement fails with an error saying
// so. The bound keeps requests from hanging when every connection is held,
// for example by 20 open transactions whose work needs one more connection.
// Every exchange with the server is bounded too: connecting by
// `connect_timeout` (5 s), each read of a reply by `read_timeout` (30 s) and
// each write by `write_timeout` (30 s); a connection that runs out of time
// fails its statement with a connection-level error and is closed.
//
// Statements: every statement is a server-side prepared statement with bound
// parameters; the SQL text never carries a value. A connection prepares each
// SQL text once and keeps at most `statement_cache` (64) prepared statements,
// closing the least recently used one when it needs room. Result values come
// back as text (NULL kept apart): numbers in decimal, DATETIME and TIMESTAMP
// as "YYYY-MM-DD HH:MM:SS" with fractional digits only when the column has
// them.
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
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/mysql/error.h"

namespace zandrel::mysql {

inline constexpr std::size_t kMaxOpen = 20;
inline constexpr std::size_t kMaxIdle = 10;
inline constexpr std::chrono::milliseconds kAcquireTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::seconds kConnectTimeout{5};
inline constexpr std::chrono::seconds kReadTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kLockWaitTimeout{20};
inline constexpr std::chrono::milliseconds kPingIdleAfter = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kIdleLinger = std::chrono::seconds(1);
inline constexpr std::size_t kStatementCache = 64;

// Where and as whom to connect. `port` is the configured text; it must be a
// decimal number from 1 to 65535. `password` is a secret: never print it.
struct Settings {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string database;
};

// See the file comment. The three time limits are whole seconds, as the
// client library takes them; 0 means no limit.
struct Limits {
  std::size_t max_open = kMaxOpen;
  std::size_t max_idle = kMaxIdle;
  std::chrono::milliseconds acquire_timeout = kAcquireTimeout;
  std::chrono::seconds connect_timeout = kConnectTimeout;
  std::chrono::seconds read_timeout = kReadTimeout;
  std::chrono::seconds write_timeout = kWriteTimeout;
  // The session's innodb_lock_wait_timeout (20 s), set when a connection
  // opens; 0 leaves the server's own.
  std::chrono::seconds lock_wait_timeout = kLockWaitTimeout;
  // An idle connection unused this long is pinged before use; 0: always.
  std::chrono::milliseconds ping_idle_after = kPingIdleAfter;
  // The asynchronous pool closes idle connections beyond max_idle once they
  // have lain unused this long, not the moment they come back: under a load
  // that moves around max_idle, closing at once would open a new connection
  // for a request a moment later. 0: at once, as the blocking pool does.
  std::chrono::milliseconds idle_linger = kIdleLinger;
  // Prepared statements kept per connection (at least 1).
  std::size_t statement_cache = kStatementCache;
  // Transactions open at once; 0: half of max_open (at least 1). The rest of
  // the connections stay for the reads that units of work make outside their
  // transactions, so open transactions can never take every connection.
  std::size_t max_transactions = 0;

  // max_transactions as in force.
  std::size_t TransactionSlots() const {
    return max_transactions != 0 ? max_transactions : std::max<std::size_t>(1, max_open / 2);
  }
};

// Adds the pools' counters (waits for a connection and their time, failed
// statements, replaced connections; shared by every pool) to
// metrics::Default(), so that they show from the start; a pool adds them on
// first use otherwise.
void RegisterMetrics();

struct Stats {
  std::size_t open = 0;              // connections that exist, leased or idle
  std::size_t idle = 0;              // connections kept for reuse
  std::size_t waiting = 0;           // threads waiting for a connection
  std::size_t transactions = 0;      // transactions open
  std::size_t max_open = 0;          // Limits::max_open
  std::size_t max_transactions = 0;  // Limits::max_transactions as in force
};

// ---- Parameters: NULL, text or a 64-bit integer.
using Param = std::variant<std::monostate, std::string, std::int64_t>;
using ParamList = std::span<const Param>;

inline Param ToParam(const Param& p) { return p; }
inline Param ToParam(std::nullopt_t) { return std::monostate{}; }
inline Param ToParam(std::string s) { return Param(std::in_place_type<std::string>, std::move(s)); }
inline Param ToParam(std::string_view s) { return ToParam(std::string(s)); }
inline Param ToParam(const char* s) { return ToParam(std::string(s)); }
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char> &&
         (std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t))) Param ToParam(I i) {
  return Param(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(i));
}
// Absent -> NULL.
inline Param ToParam(const std::optional<std::string>& s) {
  return s ? ToParam(*s) : Param(std::monostate{});
}
inline Param ToParam(const std::optional<std::int64_t>& i) {
  return i ? ToParam(*i) : Param(std::monostate{});
}

template <class A>
concept Bindable = requires(const A& a) {
  ToParam(a);
};

template <Bindable... A>
std::vector<Param> Params(const A&... args) {
  std::vector<Param> out;
  out.reserve(sizeof...(A));
  (out.push_back(ToParam(args)), ...);
  return out;
}

// ---- Results: every value is NULL (nullopt) or text.
using Value = std::optional<std::string>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  std::size_t Size() const { return values_.size(); }
  const std::string& Column(std::size_t i) const { return (*columns_)[i]; }
  const Value& At(std::size_t i) const& { return values_[i]; }
  // From a row that is being consumed: the value itself, to move from.
  Value&& At(std::size_t i) && { return std::move(values_[i]); }
  // The value of the first column with this name, or nullptr.
  const Value* Find(std::string_view column) const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// All rows of a result, in the server's order, and the column names in
// result order (empty for statements that return no result set).
struct Rows {
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<Row> rows;
};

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
