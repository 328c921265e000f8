#pragma once
// The values the database layer and its callers share: where and as whom to
// connect (Settings), the pool's limits (Limits), statement parameters
// (Param) and result rows (Row, Rows). The pool itself is async_pool.h.
// Plain values: copy and move freely, use from any thread.
//
// Limits: at most `max_open` connections (20) exist at once and at most
// `max_idle` (10) are kept open while unused. A caller that needs a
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
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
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
  // The connection's innodb_lock_wait_timeout (20 s), set when a connection
  // opens; 0 leaves the server's own.
  std::chrono::seconds lock_wait_timeout = kLockWaitTimeout;
  // An idle connection unused this long is pinged before use; 0: always.
  std::chrono::milliseconds ping_idle_after = kPingIdleAfter;
  // The asynchronous pool closes idle connections beyond max_idle once they
  // have lain unused this long, not the moment they come back: under a load
  // that moves around max_idle, closing at once would open a new connection
  // for a request a moment later. 0: at once.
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
  std::size_t waiting = 0;           // callers waiting for a connection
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

// The first row of a result; no row is Error::NoRows().
Result<Row> FirstRow(Result<Rows> rows);

}  // namespace zandrel::mysql
