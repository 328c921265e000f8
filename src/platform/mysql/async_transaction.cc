// The asynchronous pool's transactions: their statements, how the server's
// abort is noticed, and the rollback of one destroyed while still open (which
// gives its connection back to the pool however it ends).
#include "platform/mysql/async_pool.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>

#include "platform/mysql/pool_metrics.h"
#include "platform/text.h"

namespace zandrel::mysql {
namespace {

namespace asio = boost::asio;

// A connection whose transaction was left open, on its way back to its pool
// through a ROLLBACK. However the rollback coroutine holding it ends (the
// server answered, the rollback failed or threw, or the coroutine was
// destroyed without having run), the connection goes back, and with it the
// pool's place: closed unless the server answered the ROLLBACK.
struct PendingRollback {
  using Give = void (*)(AsyncPool&, std::unique_ptr<AsyncConnection>);

  PendingRollback(std::shared_ptr<AsyncPool> p, std::unique_ptr<AsyncConnection> c, Give g)
      : pool(std::move(p)), connection(std::move(c)), give(g) {}
  PendingRollback(PendingRollback&&) noexcept = default;
  PendingRollback& operator=(PendingRollback&&) = delete;
  ~PendingRollback() {
    if (!connection) return;  // moved from
    if (!rolled_back) connection->MarkBroken();
    give(*pool, std::move(connection));
  }

  std::shared_ptr<AsyncPool> pool;
  std::unique_ptr<AsyncConnection> connection;
  Give give;
  bool rolled_back = false;
};

asio::awaitable<void> RollBack(PendingRollback pending) {
  auto rolled_back = co_await pending.connection->Rollback();
  pending.rolled_back = rolled_back.Ok();
}

// Reports `prefix` and what `e` says; a reporter that throws loses the line,
// nothing more.
void ReportLine(const AsyncPool::Report& report, std::string_view prefix,
                const std::exception_ptr& e) noexcept {
  try {
    report(std::string(prefix) + text::Printable(text::WhatOf(e)));
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------- AsyncTransaction

AsyncTransaction::AsyncTransaction(AsyncLease lease) : lease_(std::move(lease)) {
  lease_.pristine_ = false;  // never retried elsewhere
}

AsyncTransaction::AsyncTransaction(AsyncTransaction&& other) noexcept
    : lease_(std::move(other.lease_)),
      open_(other.open_),
      abort_cause_(std::move(other.abort_cause_)),
      holds_slot_(other.holds_slot_),
      named_locks_(other.named_locks_) {
  other.open_ = false;
  other.holds_slot_ = false;
  other.named_locks_ = false;
}

AsyncTransaction::~AsyncTransaction() {
  ReleaseSlot();
  if (!lease_.connection_) return;
  // Named locks still held (the transaction destroyed open, or their
  // release failed): the connection is closed, which releases them.
  if (named_locks_) lease_.connection_->MarkBroken();
  if (!open_) return;
  std::unique_ptr<AsyncConnection> connection = std::move(lease_.connection_);
  std::shared_ptr<AsyncPool> pool = lease_.pool_;
  // A broken connection holds no transaction any more: it is closed.
  if (connection->Broken()) {
    pool->Give(std::move(connection));
    return;
  }
  const auto give = [](AsyncPool& p, std::unique_ptr<AsyncConnection> c) { p.Give(std::move(c)); };
  try {
    // What the rollback throws is reported once; the connection is back in
    // the pool (closed) by then, PendingRollback saw to it.
    asio::co_spawn(pool->GetExecutor(),
                   RollBack(PendingRollback(pool, std::move(connection), give)),
                   [report = pool->report_](std::exception_ptr e) noexcept {
                     if (e) ReportLine(report, "rollback of an abandoned transaction failed: ", e);
                   });
  } catch (...) {
    // No memory for the coroutine: the connection is closed with it (or
    // here), which ends the transaction on the server as surely.
    if (connection) {
      connection->MarkBroken();
      pool->Give(std::move(connection));
    }
    ReportLine(pool->report_,
               "rollback of an abandoned transaction not started: ", std::current_exception());
  }
}

void AsyncTransaction::ReleaseSlot() {
  if (!holds_slot_) return;
  holds_slot_ = false;
  lease_.pool_->GiveTransactionSlot();
}

void AsyncTransaction::CloseConnection() {
  open_ = false;  // nothing left to roll back from here
  ReleaseSlot();
  if (!lease_.connection_) return;
  lease_.connection_->MarkBroken();
  lease_.pool_->Give(std::move(lease_.connection_));  // closes a broken one
}

std::uint64_t AsyncTransaction::LastInsertId() const {
  return lease_.connection_ ? lease_.connection_->LastInsertId() : 0;
}

Error AsyncTransaction::AbortError() const {
  return Error::Local("transaction was aborted by the server: " + abort_cause_->Text());
}

Result<void> AsyncTransaction::Usable() const {
  if (abort_cause_) return AbortError();
  if (!open_) return Error::Local("transaction has already been committed or rolled back");
  if (!lease_.connection_) return Error::Local("transaction's connection was lost");
  return {};
}

AsyncTransaction::Awaitable<Result<Rows>> AsyncTransaction::Run(std::string_view sql,
                                                                ParamList params,
                                                                std::uint64_t* affected) {
  if (auto usable = Usable(); !usable) co_return usable.Err();
  AsyncConnection& c = *lease_.connection_;
  bool contacted = false;
  Result<Rows> r = co_await c.Run(sql, params, affected, contacted);
  if (r) {
    // The status of the reply tells whether the statement ended the
    // transaction (an implicit commit, a COMMIT sent as a statement).
    if (!c.StatusInTransaction()) {
      abort_cause_ = Error::Local("no transaction is open after the statement");
      co_return AbortError();
    }
    co_return r;
  }
  detail::CountFailure(r.Err());
  const Error& e = r.Err();
  if (e.IsConnectionLevel() || c.Broken()) {
    // The server rolls back the transaction of a connection that is gone.
    abort_cause_ = e;
  } else if (contacted && e.FromServer()) {
    // An error reply carries no status: ask. A deadlock rolls the whole
    // transaction back, a duplicate key only the statement.
    auto open = co_await c.AskInTransaction();
    if (!open) {
      c.MarkBroken();  // cannot tell what the server holds: never reuse
      abort_cause_ = e;
    } else if (!*open) {
      abort_cause_ = e;
    }
  }
  co_return r;
}

AsyncTransaction::Awaitable<Result<void>> AsyncTransaction::Prepare(std::string_view sql) {
  if (auto usable = Usable(); !usable) co_return usable.Err();
  AsyncConnection& c = *lease_.connection_;
  auto prepared = co_await c.Prepare(sql);
  // A refused prepare leaves the transaction as it was; a lost connection
  // takes it along.
  if (!prepared && (prepared.Err().IsConnectionLevel() || c.Broken())) {
    abort_cause_ = prepared.Err();
  }
  co_return prepared;
}

AsyncTransaction::Awaitable<Result<Rows>> AsyncTransaction::Query(std::string_view sql,
                                                                  ParamList params) {
  co_return co_await Run(sql, params, nullptr);
}

AsyncTransaction::Awaitable<Result<Row>> AsyncTransaction::QueryRow(std::string_view sql,
                                                                    ParamList params) {
  auto rows = co_await Run(sql, params, nullptr);
  co_return FirstRow(std::move(rows));
}

AsyncTransaction::Awaitable<Result<std::uint64_t>> AsyncTransaction::Exec(std::string_view sql,
                                                                          ParamList params) {
  std::uint64_t affected = 0;
  auto rows = co_await Run(sql, params, &affected);
  if (!rows) co_return rows.Err();
  co_return affected;
}

AsyncTransaction::Awaitable<Result<void>> AsyncTransaction::Commit() {
  co_return co_await End(true);
}

AsyncTransaction::Awaitable<Result<void>> AsyncTransaction::Rollback() {
  co_return co_await End(false);
}

AsyncTransaction::Awaitable<Result<void>> AsyncTransaction::End(bool commit) {
  if (!open_) co_return Usable();  // ended before: says how
  open_ = false;
  ReleaseSlot();
  AsyncConnection* c = lease_.connection_.get();
  if (abort_cause_) {
    // The server rolled back already; ROLLBACK makes sure of it before the
    // connection is reused. The caller learns of the abort either way.
    if (c != nullptr && !c->Broken()) {
      auto rolled_back = co_await c->Rollback();
      if (!rolled_back) c->MarkBroken();
    }
    co_await ReleaseNamedLocks();
    co_return AbortError();
  }
  if (c == nullptr || c->Broken()) co_return Error::Local("transaction's connection was lost");
  // (Plain statements around co_await: GCC 12 mishandles it inside
  // conditional expressions.)
  Result<void> r;
  if (commit) {
    r = co_await c->Commit();
  } else {
    r = co_await c->Rollback();
  }
  // A connection whose transaction did not end cleanly must not be reused:
  // it could still hold the transaction open.
  if (!r) c->MarkBroken();
  co_await ReleaseNamedLocks();
  co_return r;
}

AsyncTransaction::Awaitable<void> AsyncTransaction::ReleaseNamedLocks() {
  AsyncConnection* c = lease_.connection_.get();
  if (!named_locks_ || c == nullptr || c->Broken()) co_return;  // a broken one is closed
  auto released = co_await c->Exec("do release_all_locks()", {});
  if (released) named_locks_ = false;  // else the destructor closes the connection
}

}  // namespace zandrel::mysql
