/*
 * Runs prepared statements over one MySQL connection and returns their results as rows of text.
 * Connect configures and opens the handle; Run gets a statement from Prepared's cache, binds the
 * parameters, executes it and leaves any result set to FetchAll. Library errors returned by a
 * connected session go through Fail, which marks the session broken when the connection itself is
 * at fault. The handle, the cache and that flag are used without a lock, so calls on one session
 * must not overlap.
 */
#include "platform/mysql/session.h"

#include <sys/socket.h>

#include <cerrno>

#include <mysql.h>

#include <charconv>
#include <mutex>
#include <vector>

namespace zandrel::mysql {
namespace {

// Result buffers start at this size per column and grow to the longest value.
constexpr std::size_t kInitialColumnBuffer = 256;

// Library initialisation is not thread-safe, so concurrent first connects wait here until one of
// them has done it.
void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error ErrorOf(MYSQL* mysql) {
  return Error::Database(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

// A statement keeps its own error apart from the connection's, and it must be read before the
// statement is closed.
Error ErrorOf(MYSQL_STMT* stmt) {
  return Error::Database(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Result<unsigned> ParsePort(const std::string& text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing stops at the first non-digit, so "3306x" ends early and is refused, as is empty text;
  // "0" and "70000" parse but fail the range check.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return Error::Local("invalid database port \"" + text + "\"");
  }
  return port;
}

// Connector/C takes whole seconds; 0 means no limit.
unsigned Seconds(std::chrono::seconds s) {
  // A negative duration also becomes 0; cast directly it would turn into a huge timeout.
  return s.count() > 0 ? static_cast<unsigned>(s.count()) : 0;
}

// Frees the buffered result of a statement when a fetch ends, however it ends.
class StoredResult {
 public:
  explicit StoredResult(MYSQL_STMT* stmt) : stmt_(stmt) {}
  StoredResult(const StoredResult&) = delete;
  StoredResult& operator=(const StoredResult&) = delete;
  // Only the result goes; the statement stays in the session's cache for its next execution.
  ~StoredResult() { mysql_stmt_free_result(stmt_); }

 private:
  MYSQL_STMT* stmt_;
};

struct MetadataDeleter {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

// Parameter bindings. The MYSQL_BIND entries point into the params and into
// this object, which must outlive the execution.
class ParamBinding {
 public:
  // The vectors get their full size here and must not grow later, since the bindings hold
  // addresses of their elements. The entries start zeroed, so what Bind leaves unset is null or 0.
  explicit ParamBinding(ParamList params)
      : binds_(params.size()), lengths_(params.size()), ints_(params.size()) {
    for (std::size_t i = 0; i < params.size(); ++i) Bind(i, params[i]);
  }
  MYSQL_BIND* Data() { return binds_.data(); }

 private:
  void Bind(std::size_t i, const Param& p) {
    MYSQL_BIND& b = binds_[i];
    if (const auto* s = std::get_if<std::string>(&p)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());  // read only by the library
      b.buffer_length = s->size();
      lengths_[i] = s->size();
      b.length = &lengths_[i];
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      ints_[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = 0;
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<long long> ints_;
};

// Result bindings: every column fetched as text into a buffer of its own.
class ResultBinding {
 public:
  explicit ResultBinding(std::size_t columns)
      : binds_(columns), buffers_(columns), lengths_(columns), nulls_(columns), errors_(columns) {
    for (std::size_t i = 0; i < columns; ++i) {
      buffers_[i].resize(kInitialColumnBuffer);
      Point(i);
    }
  }
  MYSQL_BIND* Data() { return binds_.data(); }

  // Reads column i of the current row, fetching it again into a larger
  // buffer when it did not fit. Sets `rebind` when a buffer grew.
  Result<Value> Take(MYSQL_STMT* stmt, std::size_t i, bool& rebind) {
    if (nulls_[i]) return Value();
    // The length is the value's full size even when the fetch truncated it. A 1000-byte value in a
    // 256-byte buffer reports 1000, so the buffer grows to 1000 and the column is read again from
    // offset 0. The larger buffer then serves later rows too.
    if (lengths_[i] > buffers_[i].size()) {
      buffers_[i].resize(lengths_[i]);
      Point(i);
      rebind = true;
      if (mysql_stmt_fetch_column(stmt, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        return ErrorOf(stmt);
      }
    }
    // Built from the length, not up to a terminator, so zero bytes inside a value survive.
    return Value(std::string(buffers_[i].data(), lengths_[i]));
  }

 private:
  // Must run again after each resize, which can move the buffer and changes its length.
  void Point(std::size_t i) {
    MYSQL_BIND& b = binds_[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> buffers_;
  std::vector<unsigned long> lengths_;
  // my_bool is a char in Connector/C, so the elements have addresses to bind, which those of
  // vector<bool> would not.
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

}  // namespace

Result<Row> FirstRow(Result<Rows> rows) {
  if (!rows) return rows.Err();
  if (rows->rows.empty()) return Error::NoRows();
  return std::move(rows->rows.front());
}

// At least one slot, because with a capacity of 0 Prepared would evict from an empty cache.
Session::Session(MYSQL* mysql, std::size_t cache_capacity)
    : mysql_(mysql), cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity) {}

// Statements are closed while their connection still exists. The handle is null when mysql_init
// failed in Connect, which mysql_close accepts.
Session::~Session() {
  for (Cached& c : cache_) mysql_stmt_close(c.stmt);
  mysql_close(mysql_);
}

Result<std::unique_ptr<Session>> Session::Connect(const Settings& settings, const Limits& limits) {
  InitLibraryOnce();
  auto port = ParsePort(settings.port);
  if (!port) return port.Err();
  // The session owns the handle from here, so every early return below closes it.
  std::unique_ptr<Session> s(new Session(mysql_init(nullptr), limits.statement_cache));
  if (s->mysql_ == nullptr) return Error::Local("out of memory for a database connection");
  // Forces TCP; otherwise the library would take the host "localhost" to mean the Unix socket and
  // ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // A silent reconnect would drop the open transaction and leave cache_ full of statements the new
  // connection does not know.
  my_bool reconnect = 0;
  unsigned connect_timeout = Seconds(limits.connect_timeout);
  unsigned read_timeout = Seconds(limits.read_timeout);
  unsigned write_timeout = Seconds(limits.write_timeout);
  mysql_options(s->mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(s->mysql_, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(s->mysql_, MYSQL_OPT_RECONNECT, &reconnect);
  mysql_options(s->mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(s->mysql_, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(s->mysql_, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // Run by the library right after every connect of this handle.
  if (limits.lock_wait_timeout.count() > 0) {
    const std::string init =
        "set session innodb_lock_wait_timeout=" + std::to_string(limits.lock_wait_timeout.count());
    mysql_options(s->mysql_, MYSQL_INIT_COMMAND, init.c_str());
  }
  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  // Flags 0: no CLIENT_FOUND_ROWS, so affected rows count changed rows.
  if (mysql_real_connect(s->mysql_, settings.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), database, *port, nullptr, 0) == nullptr) {
    return ErrorOf(s->mysql_);
  }
  return s;
}

std::uint64_t Session::ThreadId() const { return mysql_thread_id(mysql_); }

Error Session::Fail(Error e) {
  if (e.IsConnectionLevel()) broken_ = true;
  return e;
}

// Costs a round trip. With reconnecting off, a dead connection is reported, not replaced.
Result<void> Session::Ping() {
  if (mysql_ping(mysql_) != 0) return Fail(ErrorOf(mysql_));
  return {};
}

// Peeks at the socket without blocking, consuming a byte or sending anything. It is meaningful
// only between commands, when no reply is due.
bool Session::PeerClosed() const {
  const my_socket fd = mysql_get_socket(mysql_);
  if (fd < 0) return true;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;  // end of stream, or bytes nobody asked for
  // An idle open connection gives EAGAIN, hence false; a reset one gives another error, hence
  // true. An interrupted call proves nothing and counts as open.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Keeps the most recently used statement at the front of cache_, with index_ finding entries by
// text. The cache owns the returned statement, which a later miss may evict and close. `contacted`
// is only ever set to true, so the caller must initialise it.
Result<MYSQL_STMT*> Session::Prepared(std::string_view sql, bool& contacted) {
  if (auto it = index_.find(sql); it != index_.end()) {
    // Splicing moves the node without invalidating its iterator, so index_ needs no update.
    cache_.splice(cache_.begin(), cache_, it->second);
    return it->second->stmt;
  }
  contacted = true;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Fail(ErrorOf(mysql_));
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    Error e = ErrorOf(stmt);
    mysql_stmt_close(stmt);
    return Fail(std::move(e));
  }
  // Eviction waits until the new statement has prepared, so a failed one costs no cached entry.
  // With capacity 2 and A used before B, preparing C closes A.
  if (cache_.size() >= cache_capacity_) {
    // Closing sends COM_STMT_CLOSE, which the server handles before the
    // next command on this connection.
    Cached& oldest = cache_.back();
    // Erased while the entry's text still exists; pop_back destroys it.
    index_.erase(oldest.sql);
    mysql_stmt_close(oldest.stmt);
    cache_.pop_back();
  }
  cache_.push_front(Cached{std::string(sql), stmt});
  // Keyed from the entry's own copy of the text, since the caller's may not live as long.
  index_.emplace(cache_.front().sql, cache_.begin());
  return stmt;
}

Result<void> Session::Prepare(std::string_view sql, bool& contacted) {
  auto stmt = Prepared(sql, contacted);
  if (!stmt) return stmt.Err();
  return {};
}

// `affected` is written only when the statement yields no result set; otherwise it keeps its
// value.
Result<Rows> Session::Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                          bool& contacted) {
  auto prepared = Prepared(sql, contacted);
  if (!prepared) return prepared.Err();
  MYSQL_STMT* stmt = *prepared;
  unsigned long expected = mysql_stmt_param_count(stmt);
  // The library takes no count with the bindings and would read past a list that is too short. The
  // mismatch is a local error, so the session is not marked broken.
  if (expected != params.size()) {
    return Error::Local("statement takes " + std::to_string(expected) + " parameters, " +
                        std::to_string(params.size()) + " given");
  }
  ParamBinding binding(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binding.Data()) != 0) {
    return Fail(ErrorOf(stmt));
  }
  // Set before executing, because a failed execution may still have reached the server.
  contacted = true;
  if (mysql_stmt_execute(stmt) != 0) return Fail(ErrorOf(stmt));
  if (mysql_stmt_field_count(stmt) == 0) {
    if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt);
    return Rows{std::make_shared<const std::vector<std::string>>(), {}};
  }
  return FetchAll(stmt);
}

// For statements without a result set: none is read here, and an unread one would make the next
// command fail as out of sync.
Result<void> Session::Command(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return Fail(ErrorOf(mysql_));
  return {};
}

// Reads the flag the server sent with its last reply, without a round trip; if it cannot be read,
// the answer is false.
bool Session::StatusInTransaction() const {
  unsigned status = 0;
  if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

Result<bool> Session::AskInTransaction() {
  constexpr std::string_view kAsk = "select @@in_transaction";
  if (mysql_real_query(mysql_, kAsk.data(), kAsk.size()) != 0) return Fail(ErrorOf(mysql_));
  // Takes the whole result off the connection, leaving it ready for the next command.
  std::unique_ptr<MYSQL_RES, MetadataDeleter> result(mysql_store_result(mysql_));
  if (!result) return Fail(ErrorOf(mysql_));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr) {
    return Error::Local("the server did not say whether a transaction is open");
  }
  return std::string_view(row[0]) != "0";
}

Result<Rows> Session::FetchAll(MYSQL_STMT* stmt) {
  std::unique_ptr<MYSQL_RES, MetadataDeleter> meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return Fail(ErrorOf(stmt));
  const unsigned count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  // One list of names, shared by the result and all its rows.
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(count);
  for (unsigned i = 0; i < count; ++i) names->emplace_back(fields[i].name, fields[i].name_length);

  if (mysql_stmt_store_result(stmt) != 0) return Fail(ErrorOf(stmt));
  // Declared only once a result is stored, so every return from here on frees it.
  StoredResult stored(stmt);
  ResultBinding binding(count);
  if (mysql_stmt_bind_result(stmt, binding.Data()) != 0) return Fail(ErrorOf(stmt));

  Rows out{names, {}};
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return Fail(ErrorOf(stmt));
    // 0 or MYSQL_DATA_TRUNCATED: long values are fetched again below.
    std::vector<Value> values;
    values.reserve(count);
    bool rebind = false;
    for (unsigned i = 0; i < count; ++i) {
      auto v = binding.Take(stmt, i, rebind);
      if (!v) return Fail(v.Err());
      values.push_back(std::move(*v));
    }
    // The statement works from its own copy of the bindings, so without this the next fetch would
    // write to the old buffer's freed memory. Once per row is enough, after all columns are read.
    if (rebind && mysql_stmt_bind_result(stmt, binding.Data()) != 0) return Fail(ErrorOf(stmt));
    out.rows.emplace_back(names, std::move(values));
  }
  return out;
}

}  // namespace zandrel::mysql
