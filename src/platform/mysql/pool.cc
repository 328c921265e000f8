/*
 * Lends Connector/C connections to threads and runs prepared statements on them. A call on Pool
 * leases a Session through Take, the lease runs its work through WithRetry, and Session makes the
 * library calls. When the lease is destroyed, Give keeps the session for reuse or closes it, and
 * wakes a waiter. The shared state sits behind one mutex, which is released while connections are
 * opened or closed because both can take network time. Session marks itself broken on a
 * connection-level error, and Give reads that mark.
 */
#include "platform/mysql/pool.h"

#include <mysql.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace zandrel::mysql {
namespace {

// Result buffers start at this size per column and grow to the longest value.
constexpr std::size_t kInitialColumnBuffer = 256;

void InitLibraryOnce() {
  // Several threads may open their first connection together; call_once holds the others until the
  // library is initialized.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error ErrorOf(MYSQL* mysql) {
  return Error::Database(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

// A statement keeps its own error state, apart from the connection's, so read it before the
// statement is closed.
Error ErrorOf(MYSQL_STMT* stmt) {
  return Error::Database(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Result<unsigned> ParsePort(const std::string& text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be digits: "33 06" stops at the space and is refused, as are "", "0" and
  // "65536".
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return Error::Local("invalid database port \"" + text + "\"");
  }
  return port;
}

std::string DurationText(std::chrono::milliseconds d) {
  // 30000 gives "30s", while 1500 is no whole number of seconds and gives "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Frees the buffered result of a statement when a fetch ends, however it ends.
class StoredResult {
 public:
  explicit StoredResult(MYSQL_STMT* stmt) : stmt_(stmt) {}
  StoredResult(const StoredResult&) = delete;
  StoredResult& operator=(const StoredResult&) = delete;
  // The statement stays in the session's cache and will be executed again, so its buffered rows
  // must not outlive this fetch.
  ~StoredResult() { mysql_stmt_free_result(stmt_); }

 private:
  MYSQL_STMT* stmt_;
};

struct MetadataDeleter {
  // unique_ptr skips its deleter for null, so a failed metadata call frees nothing.
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};

// Parameter bindings. The MYSQL_BIND entries point into the params and into
// this object, which must outlive the execution.
class ParamBinding {
 public:
  explicit ParamBinding(ParamList params)
      : binds_(params.size()), lengths_(params.size()), ints_(params.size()) {
    // The vectors already have their final size here, so the addresses that Bind stores stay
    // valid.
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
      // The value is copied so that the bind entry points at a long long, the type the library
      // reads for LONGLONG.
      ints_[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints_[i];
      b.is_unsigned = 0;
    } else {
      // The type alone marks the value as NULL; no buffer or length is needed.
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
    // Checked first, because the length and buffer mean nothing for a NULL column.
    if (nulls_[i]) return Value();
    // A 300-byte value in a 256-byte buffer reports length 300, so the buffer grows to 300 and the
    // column is read again from offset 0. Exactly 256 bytes fit, since the text is taken by length
    // and needs no terminator.
    if (lengths_[i] > buffers_[i].size()) {
      buffers_[i].resize(lengths_[i]);
      Point(i);
      rebind = true;
      if (mysql_stmt_fetch_column(stmt, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        return ErrorOf(stmt);
      }
    }
    // The explicit length keeps embedded zero bytes and leaves out what a longer value of an
    // earlier row left in the buffer.
    return Value(std::string(buffers_[i].data(), lengths_[i]));
  }

 private:
  // Call it after each resize: growing may move the buffer, and the bind entry would keep the old
  // address and size.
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
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
};

}  // namespace

// ---------------------------------------------------------------- Session

// One Connector/C connection and the statements prepared on it. Owned by a
// lease or by the pool's idle list; used by one thread at a time.
class Session {
 public:
  static Result<std::unique_ptr<Session>> Connect(const Settings& settings) {
    InitLibraryOnce();
    // The port is checked before a handle is allocated, so a bad setting fails without touching
    // the network.
    auto port = ParsePort(settings.port);
    if (!port) return port.Err();
    // The handle has an owner from here on, so each early return below closes it through the
    // destructor.
    std::unique_ptr<Session> s(new Session(mysql_init(nullptr)));
    if (s->mysql_ == nullptr) return Error::Local("out of memory for a database connection");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    my_bool reconnect = 0;
    mysql_options(s->mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(s->mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    // With reconnection on, the library could silently replace the connection, losing its prepared
    // statements and any open transaction.
    mysql_options(s->mysql_, MYSQL_OPT_RECONNECT, &reconnect);
    // A null name connects without selecting a default database.
    const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
    // Flags 0: no CLIENT_FOUND_ROWS, so affected rows count changed rows.
    if (mysql_real_connect(s->mysql_, settings.host.c_str(), settings.user.c_str(),
                           settings.password.c_str(), database, *port, nullptr, 0) == nullptr) {
      // The error is copied out before `s` is destroyed and its handle closed.
      return ErrorOf(s->mysql_);
    }
    return s;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Statements belong to the connection, so they are closed while it still exists.
    for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
    mysql_close(mysql_);
  }

  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }
  std::uint64_t ThreadId() const { return mysql_thread_id(mysql_); }

  Result<void> Ping() {
    if (mysql_ping(mysql_) != 0) return Fail(ErrorOf(mysql_));
    return {};
  }

  // The statement for `sql`, prepared on first use. `contacted` tells whether
  // the server was asked (a cache hit sends nothing).
  Result<MYSQL_STMT*> Prepare(std::string_view sql, bool& contacted) {
    std::string key(sql);
    // The key is the exact SQL text: a difference in case or spacing makes a separate prepared
    // statement.
    if (auto it = statements_.find(key); it != statements_.end()) return it->second;
    // Set before the first request, so a prepare that fails also counts as contact.
    contacted = true;
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) return Fail(ErrorOf(mysql_));
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      // Copy the error first; closing the statement frees the memory it is read from.
      Error e = ErrorOf(stmt);
      mysql_stmt_close(stmt);
      return Fail(std::move(e));
    }
    // Only a successful prepare gets here, so a text that failed is prepared anew next time.
    statements_.emplace(std::move(key), stmt);
    return stmt;
  }

  Result<Rows> Execute(MYSQL_STMT* stmt, ParamList params, std::uint64_t* affected) {
    unsigned long expected = mysql_stmt_param_count(stmt);
    // The library reads one bind entry per placeholder and would run past a shorter array. Two
    // placeholders with one value give "statement takes 2 parameters, 1 given", and the connection
    // stays usable because Fail is not involved.
    if (expected != params.size()) {
      return Error::Local("statement takes " + std::to_string(expected) + " parameters, " +
                          std::to_string(params.size()) + " given");
    }
    ParamBinding binding(params);
    if (!params.empty() && mysql_stmt_bind_param(stmt, binding.Data()) != 0) {
      return Fail(ErrorOf(stmt));
    }
    if (mysql_stmt_execute(stmt) != 0) return Fail(ErrorOf(stmt));
    // No columns means no result set, as for an UPDATE. `affected` is written only on this path,
    // so a statement that returns columns leaves it as the caller set it.
    if (mysql_stmt_field_count(stmt) == 0) {
      if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt);
      return Rows{std::make_shared<const std::vector<std::string>>(), {}};
    }
    return FetchAll(stmt);
  }

  // A fixed statement without parameters or result (transaction control).
  Result<void> Command(std::string_view sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return Fail(ErrorOf(mysql_));
    return {};
  }

 private:
  explicit Session(MYSQL* mysql) : mysql_(mysql) {}

  // Returns the error unchanged and notes whether the connection survived it: 2013 (connection
  // lost) marks the session broken, 1062 (duplicate key) does not.
  Error Fail(Error e) {
    if (e.IsConnectionLevel()) broken_ = true;
    return e;
  }

  Result<Rows> FetchAll(MYSQL_STMT* stmt) {
    std::unique_ptr<MYSQL_RES, MetadataDeleter> meta(mysql_stmt_result_metadata(stmt));
    if (!meta) return Fail(ErrorOf(stmt));
    const unsigned count = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(count);
    for (unsigned i = 0; i < count; ++i) names->emplace_back(fields[i].name, fields[i].name_length);

    // Reads the whole result into client memory, which leaves the connection free for the next
    // statement but makes a large result cost its full size.
    if (mysql_stmt_store_result(stmt) != 0) return Fail(ErrorOf(stmt));
    StoredResult stored(stmt);
    // The statement still holds this object's addresses after the function returns, so each run
    // must bind a new one before its first fetch, as done here.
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
      // The library works on its own copy of the bind entries. Without this, the next fetch would
      // write through the address of a buffer that Take has reallocated.
      if (rebind && mysql_stmt_bind_result(stmt, binding.Data()) != 0) return Fail(ErrorOf(stmt));
      out.rows.emplace_back(names, std::move(values));
    }
    return out;
  }

  MYSQL* mysql_;
  std::unordered_map<std::string, MYSQL_STMT*> statements_;
  bool broken_ = false;
};

// ---------------------------------------------------------------- Row

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

// The comparison is case-sensitive. A null pointer means there is no such column, while a pointer
// to an empty Value means the column is NULL.
const Value* Row::Find(std::string_view column) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

namespace {
// Takes the result by value so that the first row can be moved out; further rows are dropped,
// though they have already been fetched.
Result<Row> FirstRow(Result<Rows> rows) {
  if (!rows) return rows.Err();
  if (rows->rows.empty()) return Error::NoRows();
  return std::move(rows->rows.front());
}
}  // namespace

// ---------------------------------------------------------------- Pool

struct Pool::State {
  Settings settings;
  Limits limits;
  // Guards `idle`, `open` and `waiting`. The settings and limits are fixed in the constructor and
  // only read later, so Take can connect without holding it.
  mutable std::mutex mutex;
  std::condition_variable freed;  // a connection came back or a slot opened
  std::vector<std::unique_ptr<Session>> idle;  // most recently used last
  // Counts idle and leased sessions and those still being connected; it must never exceed
  // max_open.
  std::size_t open = 0;
  std::size_t waiting = 0;
};

Pool::Pool(Settings settings, Limits limits) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->limits = limits;
  // With 0, no connection could ever be opened and each Take would wait until its deadline.
  if (state_->limits.max_open == 0) state_->limits.max_open = 1;
}

Pool::~Pool() = default;  // idle sessions close with the state

Result<std::shared_ptr<Pool>> Pool::Open(Settings settings, Limits limits) {
  std::shared_ptr<Pool> pool(new Pool(std::move(settings), limits));
  auto taken = pool->Take(false);
  if (!taken) return taken.Err();
  auto pinged = taken->session->Ping();
  // Done before the ping's result is looked at, so the session goes back through Give either way
  // and is closed there if the ping marked it broken.
  pool->Give(std::move(taken->session));
  if (!pinged) return pinged.Err();
  return pool;
}

Result<Pool::Taken> Pool::Take(bool fresh) {
  std::unique_ptr<Session> evicted;  // closed after the lock is released
  std::unique_lock lock(state_->mutex);
  // Fixed once for the whole call: with a 30 s limit, a thread woken after 10 s that finds nothing
  // left waits at most 20 s more.
  const auto deadline = std::chrono::steady_clock::now() + state_->limits.acquire_timeout;
  for (;;) {
    if (!fresh && !state_->idle.empty()) {
      // Taking from the back reuses the most recently used session and lets the longest unused
      // ones gather at the front.
      Taken t{std::move(state_->idle.back()), true};
      state_->idle.pop_back();
      return t;
    }
    if (state_->open < state_->limits.max_open) break;
    // With max_open 20, 15 leased and 5 idle, a fresh request finds no slot. Closing one idle
    // session takes `open` to 19, and the increment below brings it back to 20.
    if (fresh && !state_->idle.empty()) {
      // Make room for the new connection by closing the oldest idle one.
      evicted = std::move(state_->idle.front());
      state_->idle.erase(state_->idle.begin());
      --state_->open;
      break;
    }
    ++state_->waiting;
    // The mutex is released during the wait. Another thread may take the connection first, or the
    // wake may be spurious, so the loop checks everything again.
    auto woke = state_->freed.wait_until(lock, deadline);
    --state_->waiting;
    // A timeout alone is not failure: a connection may have come back just as the time ran out,
    // and the next pass then takes it.
    if (woke == std::cv_status::timeout && state_->idle.empty() &&
        state_->open >= state_->limits.max_open) {
      return Error::Local("no free database connection within " +
                          DurationText(state_->limits.acquire_timeout) + ": all " +
                          std::to_string(state_->limits.max_open) + " connections are in use");
    }
  }
  // The slot is claimed before unlocking, so threads arriving during the slow connect already
  // count this connection.
  ++state_->open;
  lock.unlock();
  evicted.reset();
  auto session = Session::Connect(state_->settings);
  if (!session) {
    lock.lock();
    // The claimed slot goes back, and one waiter is woken to try it; otherwise a failed connect
    // would shrink the pool for good.
    --state_->open;
    lock.unlock();
    state_->freed.notify_one();
    return session.Err();
  }
  return Taken{std::move(*session), false};
}

void Pool::Give(std::unique_ptr<Session> session) {
  // A lease has no session after a failed replacement; its slot was already released then, so it
  // must not be counted down again.
  if (!session) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!session->Broken() && state_->idle.size() < state_->limits.max_idle) {
      state_->idle.push_back(std::move(session));
    } else {
      // The slot is free before the connection is closed below, so the server may briefly see the
      // old connection beside its successor.
      --state_->open;
    }
  }
  // Needed in both cases, since a waiter can use either an idle session or a free slot.
  state_->freed.notify_one();
  session.reset();  // a discarded connection closes outside the lock
}

Result<Connection> Pool::Acquire() {
  auto taken = Take(false);
  if (!taken) return taken.Err();
  return Connection(shared_from_this(), std::move(taken->session), taken->from_idle);
}

Result<Rows> Pool::Query(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  // The lease ends on return and gives the connection back; the rows own their text and do not
  // depend on it.
  return c->Query(sql, params);
}

Result<Row> Pool::QueryRow(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  return c->QueryRow(sql, params);
}

Result<std::uint64_t> Pool::Exec(std::string_view sql, ParamList params) {
  auto c = Acquire();
  if (!c) return c.Err();
  return c->Exec(sql, params);
}

Result<Statement> Pool::Prepare(std::string_view sql) {
  auto c = Acquire();
  if (!c) return c.Err();
  // Preparing now makes a bad SQL text fail here. The Statement keeps only the text, and each
  // later run finds the prepared handle in the session's cache.
  auto prepared = c->WithRetry<MYSQL_STMT*>(
      [&](Session& s, bool& contacted) { return s.Prepare(sql, contacted); });
  if (!prepared) return prepared.Err();
  return Statement(std::move(*c), std::string(sql));
}

Result<Transaction> Pool::Begin() {
  auto c = Acquire();
  if (!c) return c.Err();
  return std::move(*c).Begin();
}

Stats Pool::CurrentStats() const {
  std::lock_guard lock(state_->mutex);
  // Read under one lock, so the numbers belong to the same moment: `open` minus `idle` is what is
  // leased or being connected.
  return Stats{state_->open, state_->idle.size(), state_->waiting};
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session,
                       bool from_idle)
    : pool_(std::move(pool)), session_(std::move(session)), pristine_(from_idle) {}

// The moved-from lease has a null pool_, so its destructor gives nothing back.
Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The lease being replaced must go back through Give; merely overwriting session_ would close
    // it without releasing its slot.
    if (pool_) pool_->Give(std::move(session_));
    pool_ = std::move(other.pool_);
    session_ = std::move(other.session_);
    pristine_ = other.pristine_;
  }
  return *this;
}

Connection::~Connection() {
  if (pool_) pool_->Give(std::move(session_));
}

std::uint64_t Connection::ThreadId() const { return session_ ? session_->ThreadId() : 0; }

template <class T>
Result<T> Connection::WithRetry(const std::function<Result<T>(Session&, bool&)>& op) {
  if (!session_) return Error::Local("connection was lost and could not be replaced");
  // Remembered before `op` runs, because contact with the server clears pristine_ below.
  const bool may_retry = pristine_;
  bool contacted = false;
  Result<T> r = op(*session_, contacted);
  if (contacted) pristine_ = false;
  // A server error such as a syntax error is returned as it is; only a lost connection that came
  // unused from the idle list leads to a second attempt.
  if (r || !may_retry || !r.Err().IsConnectionLevel()) return r;
  // The idle connection had gone stale before this statement: try once on a
  // newly opened connection.
  pool_->Give(std::move(session_));
  // Asks for a new connection because other idle ones may be just as stale. The old session was
  // given back first: with max_open 1, this call would otherwise wait for a slot its own lease
  // holds. On failure session_ stays null, and later calls get the error at the top.
  auto fresh = pool_->Take(true);
  if (!fresh) return fresh.Err();
  session_ = std::move(fresh->session);
  pristine_ = false;
  return op(*session_, contacted);
}

Result<Rows> Connection::Run(std::string_view sql, ParamList params, std::uint64_t* affected) {
  return WithRetry<Rows>([&](Session& s, bool& contacted) -> Result<Rows> {
    auto stmt = s.Prepare(sql, contacted);
    if (!stmt) return stmt.Err();
    // Set even when the prepare was a cache hit, since executing is what uses up the connection's
    // untouched state.
    contacted = true;
    return s.Execute(*stmt, params, affected);
  });
}

Result<Rows> Connection::Query(std::string_view sql, ParamList params) {
  return Run(sql, params, nullptr);
}

Result<Row> Connection::QueryRow(std::string_view sql, ParamList params) {
  return FirstRow(Run(sql, params, nullptr));
}

Result<std::uint64_t> Connection::Exec(std::string_view sql, ParamList params) {
  std::uint64_t affected = 0;
  auto rows = Run(sql, params, &affected);
  if (!rows) return rows.Err();
  return affected;
}

Result<Transaction> Connection::Begin() && {
  auto begun = WithRetry<bool>([](Session& s, bool& contacted) -> Result<bool> {
    contacted = true;
    auto r = s.Command("START TRANSACTION");
    if (!r) return r.Err();
    return true;
  });
  if (!begun) return begun.Err();
  // The lease moves only after success; on failure it stays with the caller, who may go on using
  // it.
  return Transaction(std::move(*this));
}

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection connection, std::string sql)
    : connection_(std::move(connection)), sql_(std::move(sql)) {}

Result<Rows> Statement::Query(ParamList params) { return connection_.Query(sql_, params); }
Result<Row> Statement::QueryRow(ParamList params) { return connection_.QueryRow(sql_, params); }
Result<std::uint64_t> Statement::Exec(ParamList params) { return connection_.Exec(sql_, params); }

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection connection) : connection_(std::move(connection)) {
  connection_.pristine_ = false;  // never retried elsewhere
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)), open_(other.open_) {
  // Otherwise the moved-from object's destructor would try to end a transaction it no longer
  // holds.
  other.open_ = false;
}

Transaction::~Transaction() {
  // Runs before connection_ is destroyed, so the rollback is sent before the session returns to
  // the pool. A failure cannot be reported here, but End marks the session broken and Give then
  // closes it.
  if (open_) (void)End(false);
}

// Keeps statements from running after the end: the lease still has its connection, and they would
// take effect in autocommit, outside the transaction.
Result<void> Transaction::CheckOpen() const {
  if (!open_) return Error::Local("transaction has already been committed or rolled back");
  return {};
}

Result<Rows> Transaction::Query(std::string_view sql, ParamList params) {
  if (auto open = CheckOpen(); !open) return open.Err();
  return connection_.Query(sql, params);
}

Result<Row> Transaction::QueryRow(std::string_view sql, ParamList params) {
  if (auto open = CheckOpen(); !open) return open.Err();
  return connection_.QueryRow(sql, params);
}

Result<std::uint64_t> Transaction::Exec(std::string_view sql, ParamList params) {
  if (auto open = CheckOpen(); !open) return open.Err();
  return connection_.Exec(sql, params);
}

Result<void> Transaction::Commit() { return End(true); }
Result<void> Transaction::Rollback() { return End(false); }

Result<void> Transaction::End(bool commit) {
  if (auto open = CheckOpen(); !open) return open;
  // Cleared before the command is sent, so there is one attempt only: after a failed COMMIT,
  // neither a second call nor the destructor sends anything more.
  open_ = false;
  // Nothing is sent on a lost connection; the server rolls back an open transaction itself when
  // its connection ends.
  if (!connection_.session_ || connection_.session_->Broken()) {
    return Error::Local("transaction's connection was lost");
  }
  Session& s = *connection_.session_;
  auto r = s.Command(commit ? "COMMIT" : "ROLLBACK");
  // A connection whose transaction did not end cleanly must not be reused:
  // it could still hold the transaction open.
  if (!r) s.MarkBroken();
  return r;
}

}  // namespace zandrel::mysql
