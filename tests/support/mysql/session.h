#pragma once
// One Connector/C connection of the blocking pool and the statements
// prepared on it. Private to that pool (pool.cc, transaction.cc, session.cc):
// its users see leases (pool.h), never a Session, and the Connector/C types
// stay in session.cc.
//
// Ownership: a Session is owned by one lease or by the pool's idle list, and
// used by one thread at a time. Destroying it closes its statements and its
// connection.
//
// Prepared statements: each SQL text is prepared once and kept, at most
// `Limits::statement_cache` of them per connection; preparing one more closes
// the least recently used one on the server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mysql/error.h"
#include "support/mysql/pool.h"

struct st_mysql;
struct st_mysql_stmt;

namespace zandrel::mysql {

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects with the time limits of `limits` (connect, read, write) and the
  // client character set utf8mb4. The client library never reconnects by
  // itself.
  static Result<std::unique_ptr<Session>> Connect(const Settings& settings, const Limits& limits);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // True after a connection-level error: the session must not be reused.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  std::uint64_t ThreadId() const;

  // When the session last went back to the idle list (set by the pool).
  Clock::time_point IdleSince() const { return idle_since_; }
  void MarkIdle(Clock::time_point now) { idle_since_ = now; }

  Result<void> Ping();
  // True when the server (or a proxy in front of it) has closed this idle
  // connection, or has sent something unasked (the notice of a kill): seen
  // on the socket without a round trip.
  bool PeerClosed() const;

  // Prepares `sql` unless it is cached. `contacted` is set when the server
  // was asked (a cache hit sends nothing).
  Result<void> Prepare(std::string_view sql, bool& contacted);

  // Runs `sql` as a prepared statement with `params`. `affected`, when
  // given, receives the rows changed. `contacted` is set once anything was
  // sent (a prepare or the execution); a wrong number of parameters fails
  // before the execution.
  Result<Rows> Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                   bool& contacted);

  // A fixed statement without parameters or result (transaction control).
  Result<void> Command(std::string_view sql);

  // Whether the status of the server's last successful reply on this
  // connection says that a transaction is open (SERVER_STATUS_IN_TRANS).
  bool StatusInTransaction() const;

  // Asks the server whether a transaction is open (`select @@in_transaction`);
  // for after an error, whose reply carries no status.
  Result<bool> AskInTransaction();

  // Statements prepared on the server for this connection, at most
  // `Limits::statement_cache`.
  std::size_t CachedStatements() const { return cache_.size(); }

 private:
  struct Cached {
    std::string sql;
    st_mysql_stmt* stmt;
  };
  using CacheList = std::list<Cached>;

  Session(st_mysql* mysql, std::size_t cache_capacity);

  // The prepared statement of `sql`, now the most recently used one.
  Result<st_mysql_stmt*> Prepared(std::string_view sql, bool& contacted);
  Result<Rows> FetchAll(st_mysql_stmt* stmt);
  Error Fail(Error e);

  st_mysql* mysql_;
  std::size_t cache_capacity_;
  CacheList cache_;  // most recently used first
  // Keys view the `sql` of the list entries, which never move.
  std::unordered_map<std::string_view, CacheList::iterator> index_;
  bool broken_ = false;
  Clock::time_point idle_since_{};
};

}  // namespace zandrel::mysql
