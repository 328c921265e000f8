// AsyncConnection: the wait for the socket that drives every non-blocking
// call, and the calls themselves (connect, statements, transaction control).
//
// Over 450 lines on purpose: every call is a start and a continuation of the
// client library's that run through the one wait (WaitFor) and its deadline
// and mark the connection broken the same way; kept beside that wait, each
// call can be checked against it.
#include "platform/mysql/async_connection.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/mysql/connector.h"

namespace zandrel::mysql {
namespace {

namespace asio = boost::asio;
using connector::ErrorOf;

// One wait for the events the library asked for: the socket readable or
// writable (the time limit is the connection's deadline timer, which ends
// the wait by cancelling the socket). The first of them ends the wait and
// cancels the others; the wait completes, with that first event's
// MYSQL_WAIT_* bit, once every part has finished, so nothing of it is left
// behind when the caller moves on.
template <class Handler>
struct EventWait {
  explicit EventWait(Handler h) : handler(std::move(h)) {}
  Handler handler;
  int pending = 0;
  int happened = 0;
};

struct InitiateEventWait {
  template <class Handler>
  void operator()(Handler handler, asio::posix::stream_descriptor* socket, bool read,
                  bool write) const {
    auto state = std::make_shared<EventWait<Handler>>(std::move(handler));
    auto part_done = [state, socket](int event) {
      if (event != 0 && state->happened == 0) {
        state->happened = event;
        boost::system::error_code ignored;
        socket->cancel(ignored);
      }
      if (--state->pending > 0) return;
      // Nothing happened only when every part was cancelled from outside:
      // answer as a timeout, so the library gives up instead of asking again.
      const int happened = state->happened != 0 ? state->happened : MYSQL_WAIT_TIMEOUT;
      Handler done = std::move(state->handler);
      std::move(done)(happened);
    };
    // A failed wait (other than a cancelled one) reports its event, so that
    // the library tries the socket and finds the error itself.
    const auto on_socket = [part_done](int event) {
      return [part_done, event](boost::system::error_code ec) {
        part_done(ec == asio::error::operation_aborted ? 0 : event);
      };
    };
    if (read) {
      ++state->pending;
      socket->async_wait(asio::posix::stream_descriptor::wait_read, on_socket(MYSQL_WAIT_READ));
    }
    if (write) {
      ++state->pending;
      socket->async_wait(asio::posix::stream_descriptor::wait_write, on_socket(MYSQL_WAIT_WRITE));
    }
  }
};

template <class Token>
auto AsyncEvents(asio::posix::stream_descriptor* socket, bool read, bool write, Token&& token) {
  return asio::async_initiate<Token, void(int)>(InitiateEventWait{}, token, socket, read, write);
}

// What a call on a broken connection gets, without touching the socket: a
// client-side "gone away", so callers treat it as the connection-level
// failure it is.
Error BrokenError() {
  return Error::Database(CR_SERVER_GONE_ERROR, "HY000",
                         "the database connection is broken and cannot be used again");
}

}  // namespace

AsyncConnection::AsyncConnection(Executor executor, MYSQL* mysql, const Limits& limits)
    : executor_(executor),
      mysql_(mysql),
      limits_(limits),
      socket_(executor),
      timer_(executor),
      sleep_timer_(executor),
      cache_capacity_(limits.statement_cache == 0 ? 1 : limits.statement_cache) {}

AsyncConnection::~AsyncConnection() {
  *alive_ = false;
  // Asio's duplicate goes first; the library closes its own descriptor.
  ReleaseSocket();
  for (Cached& c : cache_) mysql_stmt_close(c.stmt);
  mysql_close(mysql_);
}

AsyncConnection::Awaitable<Result<std::unique_ptr<AsyncConnection>>> AsyncConnection::Open(
    Executor executor, Settings settings, Limits limits) {
  connector::InitLibraryOnce();
  auto port = connector::ParsePort(settings.port);
  if (!port) co_return port.Err();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) co_return Error::Local("out of memory for a database connection");
  std::unique_ptr<AsyncConnection> c(new AsyncConnection(executor, mysql, limits));
  connector::Configure(mysql, limits);
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
    co_return Error::Local("the database client library cannot work without blocking");
  }
  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  MYSQL* connected = nullptr;
  c->connecting_ = true;
  // Flags 0: no CLIENT_FOUND_ROWS, so affected rows count changed rows.
  const int status =
      mysql_real_connect_start(&connected, mysql, settings.host.c_str(), settings.user.c_str(),
                               settings.password.c_str(), database, *port, nullptr, 0);
  co_await c->Finish(
      status, [&](int events) { return mysql_real_connect_cont(&connected, mysql, events); });
  c->connecting_ = false;
  if (connected == nullptr) co_return ErrorOf(mysql);
  co_return std::move(c);
}

template <class Cont>
AsyncConnection::Awaitable<void> AsyncConnection::Finish(int status, Cont cont) {
  timed_out_ = false;
  while (status != 0) {
    const int events = co_await WaitFor(status);
    status = cont(events);
  }
  // The library may have closed its socket (a failure ends the connection).
  FollowSocket();
  if (timed_out_) broken_ = true;
}

AsyncConnection::Awaitable<int> AsyncConnection::WaitFor(int status) {
  FollowSocket();
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  const bool read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
  std::chrono::milliseconds limit{0};
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) {
    limit = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  } else {
    const std::chrono::seconds own = connecting_ ? limits_.connect_timeout
                                     : write     ? limits_.write_timeout
                                                 : limits_.read_timeout;
    limit = own.count() > 0 ? std::chrono::milliseconds(own) : std::chrono::milliseconds(-1);
  }
  const bool timed = limit.count() >= 0;
  if ((read || write) && socket_fd_ < 0) {
    // The library has no socket any more: it finds the failure itself. A
    // socket it has that cannot be waited on (no descriptor left for the
    // duplicate) ends the call as a timeout.
    if (mysql_get_socket(mysql_) < 0) co_return status&(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    timed_out_ = true;
    co_return MYSQL_WAIT_TIMEOUT;
  }
  if (!read && !write) {
    if (!timed) co_return MYSQL_WAIT_TIMEOUT;
    sleep_timer_.expires_after(limit);
    (void)co_await sleep_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    timed_out_ = true;
    co_return MYSQL_WAIT_TIMEOUT;
  }
  deadline_ = timed ? Clock::now() + limit : Clock::time_point::max();
  deadline_hit_ = false;
  waiting_ = true;
  ArmDeadline();
  if (deadline_hit_) {  // the deadline could not be armed: the wait would be unbounded
    waiting_ = false;
    timed_out_ = true;
    co_return MYSQL_WAIT_TIMEOUT;
  }
  int happened = co_await AsyncEvents(&socket_, read, write, asio::use_awaitable);
  waiting_ = false;
  if (deadline_hit_) happened = MYSQL_WAIT_TIMEOUT;
  if (happened == MYSQL_WAIT_TIMEOUT) timed_out_ = true;
  co_return happened;
}

void AsyncConnection::ArmDeadline() noexcept {
  if (deadline_ == Clock::time_point::max()) return;
  // A timer armed for the same deadline or an earlier one fires in time (and
  // re-arms); one armed for a later deadline is moved (its wait ends as
  // cancelled and its handler does nothing).
  if (armed_ && timer_.expiry() <= deadline_) return;
  try {
    timer_.expires_at(deadline_);
    // The handler may run after the connection is gone (its destruction
    // cancels the wait, or the wait had completed already): `alive` says.
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
      if (!*alive || ec == asio::error::operation_aborted) return;
      armed_ = false;
      if (!waiting_) return;  // nothing under way: armed again by the next wait
      if (Clock::now() < deadline_) return ArmDeadline();
      EndWait();
    });
    armed_ = true;
  } catch (...) {
    // Without a timer the wait under way has no bound: it ends now, as a
    // timeout, and the connection is dropped like any timed-out one.
    armed_ = false;
    EndWait();
  }
}

void AsyncConnection::EndWait() noexcept {
  deadline_hit_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void AsyncConnection::FollowSocket() {
  const int fd = static_cast<int>(mysql_get_socket(mysql_));
  // While connecting the library may close a socket and open another that
  // gets the same number: wait on what it has now.
  if (fd == socket_fd_ && !connecting_) return;
  ReleaseSocket();
  if (fd < 0) return;
  // Asio waits on a duplicate of its own. The library closes its descriptor
  // when a call fails, and another thread may get the same number from its
  // next accept at once: taking the registration of a number that is no
  // longer ours off the reactor would take that connection's. A duplicate
  // stays ours until we close it.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  boost::system::error_code ec;
  socket_.assign(own, ec);
  if (ec) {
    ::close(own);
    return;
  }
  socket_fd_ = fd;
}

void AsyncConnection::ReleaseSocket() {
  if (socket_fd_ < 0) return;
  boost::system::error_code ignored;
  socket_.close(ignored);  // the duplicate; the library's descriptor is its own
  socket_fd_ = -1;
}

Error AsyncConnection::Fail(Error e) {
  if (e.IsConnectionLevel() || timed_out_) broken_ = true;
  return e;
}

std::uint64_t AsyncConnection::ThreadId() const { return mysql_thread_id(mysql_); }

bool AsyncConnection::PeerClosed() const {
  return connector::PeerClosed(static_cast<int>(mysql_get_socket(mysql_)));
}

bool AsyncConnection::StatusInTransaction() const { return connector::StatusInTransaction(mysql_); }

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Ping() {
  if (broken_) co_return BrokenError();
  int failed = 0;
  const int status = mysql_ping_start(&failed, mysql_);
  co_await Finish(status, [&](int events) { return mysql_ping_cont(&failed, mysql_, events); });
  if (failed != 0) co_return Fail(ErrorOf(mysql_));
  co_return Result<void>();
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Command(std::string_view sql) {
  if (broken_) co_return BrokenError();
  int failed = 0;
  const int status = mysql_real_query_start(&failed, mysql_, sql.data(), sql.size());
  co_await Finish(status,
                  [&](int events) { return mysql_real_query_cont(&failed, mysql_, events); });
  if (failed != 0) co_return Fail(ErrorOf(mysql_));
  co_return Result<void>();
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Begin() {
  return Command("START TRANSACTION");
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::BeginReadCommitted() {
  auto set = co_await Command("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
  if (!set) co_return set.Err();
  co_return co_await Command("START TRANSACTION");
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Commit() {
  if (broken_) co_return BrokenError();
  my_bool failed = 0;
  const int status = mysql_commit_start(&failed, mysql_);
  co_await Finish(status, [&](int events) { return mysql_commit_cont(&failed, mysql_, events); });
  if (failed != 0) co_return Fail(ErrorOf(mysql_));
  co_return Result<void>();
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Rollback() {
  if (broken_) co_return BrokenError();
  my_bool failed = 0;
  const int status = mysql_rollback_start(&failed, mysql_);
  co_await Finish(status, [&](int events) { return mysql_rollback_cont(&failed, mysql_, events); });
  if (failed != 0) co_return Fail(ErrorOf(mysql_));
  co_return Result<void>();
}

AsyncConnection::Awaitable<Result<bool>> AsyncConnection::AskInTransaction() {
  constexpr std::string_view kAsk = "select @@in_transaction";
  auto sent = co_await Command(kAsk);
  if (!sent) co_return sent.Err();
  MYSQL_RES* stored = nullptr;
  const int status = mysql_store_result_start(&stored, mysql_);
  co_await Finish(status,
                  [&](int events) { return mysql_store_result_cont(&stored, mysql_, events); });
  connector::Metadata result(stored);
  if (!result) co_return Fail(ErrorOf(mysql_));
  MYSQL_ROW row = mysql_fetch_row(result.get());  // from the stored rows: no I/O
  if (row == nullptr || row[0] == nullptr) {
    co_return Error::Local("the server did not say whether a transaction is open");
  }
  co_return std::string_view(row[0]) != "0";
}

AsyncConnection::Awaitable<Result<MYSQL_STMT*>> AsyncConnection::Prepared(std::string_view sql,
                                                                          bool& contacted) {
  if (broken_) co_return BrokenError();
  if (auto it = index_.find(sql); it != index_.end()) {
    cache_.splice(cache_.begin(), cache_, it->second);
    co_return it->second->stmt;
  }
  contacted = true;
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) co_return Fail(ErrorOf(mysql_));
  int failed = 0;
  const int status = mysql_stmt_prepare_start(&failed, stmt, sql.data(), sql.size());
  co_await Finish(status,
                  [&](int events) { return mysql_stmt_prepare_cont(&failed, stmt, events); });
  if (failed != 0) {
    Error e = ErrorOf(stmt);
    mysql_stmt_close(stmt);  // never prepared on the server: sends nothing
    co_return Fail(std::move(e));
  }
  if (cache_.size() >= cache_capacity_) {
    // COM_STMT_CLOSE has no reply; the server handles it before the next
    // command on this connection.
    Cached oldest = cache_.back();
    index_.erase(oldest.sql);
    cache_.pop_back();
    my_bool close_failed = 0;
    const int closing = mysql_stmt_close_start(&close_failed, oldest.stmt);
    co_await Finish(closing, [&](int events) {
      return mysql_stmt_close_cont(&close_failed, oldest.stmt, events);
    });
  }
  cache_.push_front(Cached{std::string(sql), stmt});
  index_.emplace(cache_.front().sql, cache_.begin());
  co_return stmt;
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Prepare(std::string_view sql,
                                                                  bool& contacted) {
  auto stmt = co_await Prepared(sql, contacted);
  if (!stmt) co_return stmt.Err();
  co_return Result<void>();
}

AsyncConnection::Awaitable<Result<void>> AsyncConnection::Prepare(std::string_view sql) {
  bool contacted = false;
  co_return co_await Prepare(sql, contacted);
}

AsyncConnection::Awaitable<Result<Rows>> AsyncConnection::Run(std::string_view sql,
                                                              ParamList params,
                                                              std::uint64_t* affected,
                                                              bool& contacted) {
  auto prepared = co_await Prepared(sql, contacted);
  if (!prepared) co_return prepared.Err();
  MYSQL_STMT* stmt = *prepared;
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    co_return Error::Local("statement takes " + std::to_string(expected) + " parameters, " +
                           std::to_string(params.size()) + " given");
  }
  connector::ParamBinding binding(params);
  if (!params.empty() && mysql_stmt_bind_param(stmt, binding.Data()) != 0) {
    co_return Fail(ErrorOf(stmt));
  }
  contacted = true;
  int failed = 0;
  const int status = mysql_stmt_execute_start(&failed, stmt);
  co_await Finish(status,
                  [&](int events) { return mysql_stmt_execute_cont(&failed, stmt, events); });
  if (failed != 0) co_return Fail(ErrorOf(stmt));
  if (mysql_stmt_field_count(stmt) == 0) {
    if (affected != nullptr) *affected = mysql_stmt_affected_rows(stmt);
    last_insert_id_ = mysql_stmt_insert_id(stmt);
    co_return connector::NoRows();
  }
  co_return co_await FetchAll(stmt);
}

AsyncConnection::Awaitable<Result<Rows>> AsyncConnection::Query(std::string_view sql,
                                                                ParamList params) {
  bool contacted = false;
  co_return co_await Run(sql, params, nullptr, contacted);
}

AsyncConnection::Awaitable<Result<std::uint64_t>> AsyncConnection::Exec(std::string_view sql,
                                                                        ParamList params) {
  bool contacted = false;
  std::uint64_t affected = 0;
  auto rows = co_await Run(sql, params, &affected, contacted);
  if (!rows) co_return rows.Err();
  co_return affected;
}

AsyncConnection::Awaitable<Result<Rows>> AsyncConnection::FetchAll(MYSQL_STMT* stmt) {
  connector::Metadata meta(mysql_stmt_result_metadata(stmt));
  if (!meta) co_return Fail(ErrorOf(stmt));
  auto names = connector::ColumnNames(meta.get());

  int failed = 0;
  const int status = mysql_stmt_store_result_start(&failed, stmt);
  co_await Finish(status,
                  [&](int events) { return mysql_stmt_store_result_cont(&failed, stmt, events); });
  // A result the server ended with an error (a lock wait or a deadlock
  // while reading the rows) has nothing stored to free; freeing it would make
  // the library try to read the rest of it from the socket.
  if (failed != 0) co_return Fail(ErrorOf(stmt));
  // Frees the stored rows however the fetch ends. Not on a broken
  // connection: with rows still unread the library would read them from the
  // socket, blocking; closing the connection frees them.
  struct FreeStored {
    MYSQL_STMT* stmt;
    const bool& broken;
    ~FreeStored() {
      if (!broken) mysql_stmt_free_result(stmt);
    }
  } free_stored{stmt, broken_};
  connector::ResultBinding binding(names->size());
  if (mysql_stmt_bind_result(stmt, binding.Data()) != 0) co_return Fail(ErrorOf(stmt));

  Rows out{names, {}};
  for (;;) {
    int rc = 0;
    // The rows are stored: the fetch completes without waiting.
    const int fetching = mysql_stmt_fetch_start(&rc, stmt);
    if (fetching != 0) {
      co_await Finish(fetching,
                      [&](int events) { return mysql_stmt_fetch_cont(&rc, stmt, events); });
    }
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) co_return Fail(ErrorOf(stmt));
    // 0 or MYSQL_DATA_TRUNCATED: long values are fetched again.
    auto row = binding.TakeRow(stmt, names);
    if (!row) co_return Fail(row.Err());
    out.rows.push_back(std::move(*row));
  }
  co_return out;
}

}  // namespace zandrel::mysql
