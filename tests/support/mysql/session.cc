/*
 * Runs SQL over one blocking connection and keeps its prepared statements in a list ordered by
 * use, with a hash index into that list. Running a statement looks it up or prepares it, binds the
 * parameters, executes it and, if it yields columns, buffers and copies out the rows. Transaction
 * control and the in-transaction question go out as plain text queries instead. Errors from the
 * client library pass through one helper, which marks the session broken when the connection
 * itself is at fault.
 */
#include "support/mysql/session.h"

#include <mysql.h>

#include "platform/mysql/connector.h"

namespace zandrel::mysql {
namespace {

using connector::ErrorOf;

// Frees the buffered result of a statement when a fetch ends, however it ends.
class StoredResult {
 public:
  explicit StoredResult(MYSQL_STMT* stmt) : stmt_(stmt) {}
  StoredResult(const StoredResult&) = delete;
  StoredResult& operator=(const StoredResult&) = delete;
  ~StoredResult() { mysql_stmt_free_result(stmt_); }

 private:
  MYSQL_STMT* stmt_;
};

}  // namespace

// A capacity of 0 becomes 1, because the eviction in Prepared takes the last entry once the size
// reaches the capacity, and with 0 it would do so on an empty list.
Session::Session(MYSQL* mysql, std::size_t cache_capacity)
    : mysql_(mysql), cache_capacity_(cache_capacity == 0 ? 1 : cache_capacity) {}

Session::~Session() {
  // Statements are closed first, while the connection they belong to still exists.
  for (Cached& c : cache_) mysql_stmt_close(c.stmt);
  mysql_close(mysql_);
}

Result<std::unique_ptr<Session>> Session::Connect(const Settings& settings, const Limits& limits) {
  connector::InitLibraryOnce();
  auto port = connector::ParsePort(settings.port);
  if (!port) return port.Err();
  // The Session owns the handle from here on, so each early return below closes it.
  std::unique_ptr<Session> s(new Session(mysql_init(nullptr), limits.statement_cache));
  if (s->mysql_ == nullptr) return Error::Local("out of memory for a database connection");
  connector::Configure(s->mysql_, limits);
  // A null name connects without choosing a default database.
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

Result<void> Session::Ping() {
  if (mysql_ping(mysql_) != 0) return Fail(ErrorOf(mysql_));
  return {};
}

bool Session::PeerClosed() const { return connector::PeerClosed(mysql_get_socket(mysql_)); }

Result<MYSQL_STMT*> Session::Prepared(std::string_view sql, bool& contacted) {
  if (auto it = index_.find(sql); it != index_.end()) {
    // splice relinks the node without moving it, so the iterators and string views in the index
    // stay valid.
    cache_.splice(cache_.begin(), cache_, it->second);
    return it->second->stmt;
  }
  contacted = true;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return Fail(ErrorOf(mysql_));
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    // The error is read before the close, which frees the handle that holds it.
    Error e = ErrorOf(stmt);
    mysql_stmt_close(stmt);
    return Fail(std::move(e));
  }
  if (cache_.size() >= cache_capacity_) {
    // Closing sends COM_STMT_CLOSE, which the server handles before the
    // next command on this connection.
    Cached& oldest = cache_.back();
    // The index entry goes first: its key views the string that pop_back destroys.
    index_.erase(oldest.sql);
    mysql_stmt_close(oldest.stmt);
    cache_.pop_back();
  }
  cache_.push_front(Cached{std::string(sql), stmt});
  // The key must view the list's own copy, since the caller's text may not outlive this call.
  index_.emplace(cache_.front().sql, cache_.begin());
  return stmt;
}

Result<void> Session::Prepare(std::string_view sql, bool& contacted) {
  auto stmt = Prepared(sql, contacted);
  if (!stmt) return stmt.Err();
  return {};
}

Result<Rows> Session::Run(std::string_view sql, ParamList params, std::uint64_t* affected,
                          bool& contacted) {
  auto prepared = Prepared(sql, contacted);
  if (!prepared) return prepared.Err();
  MYSQL_STMT* stmt = *prepared;
  unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return Error::Local("statement takes " + std::to_string(expected) + " parameters, " +
                        std::to_string(params.size()) + " given");
  }
  connector::ParamBinding binding(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binding.Data()) != 0) {
    return Fail(ErrorOf(stmt));
  }
  // Set before the call, because even a failed execution may have reached the server.
  contacted = true;
  if (mysql_stmt_execute(stmt) != 0) return Fail(ErrorOf(stmt));
  // No columns means no result set; only then is the affected count written.
  if (mysql_stmt_field_count(stmt) == 0) {
    if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt);
    return connector::NoRows();
  }
  return FetchAll(stmt);
}

// Reads no result: a statement returning rows would leave them pending and put the next command
// out of sync.
Result<void> Session::Command(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return Fail(ErrorOf(mysql_));
  return {};
}

bool Session::StatusInTransaction() const { return connector::StatusInTransaction(mysql_); }

Result<bool> Session::AskInTransaction() {
  constexpr std::string_view kAsk = "select @@in_transaction";
  if (mysql_real_query(mysql_, kAsk.data(), kAsk.size()) != 0) return Fail(ErrorOf(mysql_));
  connector::Metadata result(mysql_store_result(mysql_));
  if (!result) return Fail(ErrorOf(mysql_));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr) {
    return Error::Local("the server did not say whether a transaction is open");
  }
  return std::string_view(row[0]) != "0";
}

Result<Rows> Session::FetchAll(MYSQL_STMT* stmt) {
  connector::Metadata meta(mysql_stmt_result_metadata(stmt));
  // Run comes here only when the statement has columns, so null metadata is an error.
  if (!meta) return Fail(ErrorOf(stmt));
  auto names = connector::ColumnNames(meta.get());

  // Buffering the whole result on the client leaves the connection free for the next command.
  if (mysql_stmt_store_result(stmt) != 0) return Fail(ErrorOf(stmt));
  StoredResult stored(stmt);
  connector::ResultBinding binding(names->size());
  if (mysql_stmt_bind_result(stmt, binding.Data()) != 0) return Fail(ErrorOf(stmt));

  Rows out{names, {}};
  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return Fail(ErrorOf(stmt));
    // 0 or MYSQL_DATA_TRUNCATED: long values are fetched again.
    auto row = binding.TakeRow(stmt, names);
    if (!row) return Fail(row.Err());
    out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace zandrel::mysql
