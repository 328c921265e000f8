#include <string>

#include "platform/mysql/pool_metrics.h"
#include "support/mysql/pool.h"
#include "support/mysql/session.h"

namespace zandrel::mysql {

Result<Transaction> Connection::Begin() && {
  // Safe to send again on a new connection: a transaction begun on a
  // connection that died is gone with it.
  auto begun = WithRetry<void>([](Session& s, bool& contacted) {
    contacted = true;
    return s.Command("START TRANSACTION");
  });
  if (!begun) return begun.Err();
  return Transaction(std::move(*this));
}

Transaction::Transaction(Connection connection) : connection_(std::move(connection)) {
  connection_.pristine_ = false;  // never retried elsewhere
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)),
      open_(other.open_),
      abort_cause_(std::move(other.abort_cause_)),
      holds_slot_(other.holds_slot_) {
  other.open_ = false;
  other.holds_slot_ = false;
}

Transaction::~Transaction() {
  if (open_) (void)End(false);
  ReleaseSlot();
}

void Transaction::ReleaseSlot() {
  if (!holds_slot_) return;
  holds_slot_ = false;
  connection_.pool_->GiveTransactionSlot();
}

Error Transaction::AbortError() const {
  return Error::Local("transaction was aborted by the server: " + abort_cause_->Text());
}

Result<void> Transaction::Usable() const {
  if (abort_cause_) return AbortError();
  if (!open_) return Error::Local("transaction has already been committed or rolled back");
  if (!connection_.session_) return Error::Local("transaction's connection was lost");
  return {};
}

Result<Rows> Transaction::Run(std::string_view sql, ParamList params, std::uint64_t* affected) {
  if (auto usable = Usable(); !usable) return usable.Err();
  Session& s = *connection_.session_;
  bool contacted = false;
  Result<Rows> r = s.Run(sql, params, affected, contacted);
  if (!r) detail::CountFailure(r.Err());
  if (r) {
    // The status of the reply tells whether the statement ended the
    // transaction (an implicit commit, a COMMIT sent as a statement).
    if (!s.StatusInTransaction()) {
      abort_cause_ = Error::Local("no transaction is open after the statement");
      return AbortError();
    }
    return r;
  }
  const Error& e = r.Err();
  if (e.IsConnectionLevel()) {
    // The server rolls back the transaction of a connection that is gone.
    abort_cause_ = e;
  } else if (contacted && e.FromServer()) {
    // An error reply carries no status: ask. A deadlock rolls the whole
    // transaction back, a duplicate key only the statement.
    auto open = s.AskInTransaction();
    if (!open) {
      s.MarkBroken();  // cannot tell what the server holds: never reuse
      abort_cause_ = e;
    } else if (!*open) {
      abort_cause_ = e;
    }
  }
  return r;
}

Result<Rows> Transaction::Query(std::string_view sql, ParamList params) {
  return Run(sql, params, nullptr);
}

Result<Row> Transaction::QueryRow(std::string_view sql, ParamList params) {
  return FirstRow(Run(sql, params, nullptr));
}

Result<std::uint64_t> Transaction::Exec(std::string_view sql, ParamList params) {
  std::uint64_t affected = 0;
  auto rows = Run(sql, params, &affected);
  if (!rows) return rows.Err();
  return affected;
}

Result<void> Transaction::Commit() { return End(true); }
Result<void> Transaction::Rollback() { return End(false); }

Result<void> Transaction::End(bool commit) {
  if (!open_) return Usable();  // ended before: says how
  open_ = false;
  ReleaseSlot();
  Session* s = connection_.session_.get();
  if (abort_cause_) {
    // The server rolled back already; ROLLBACK makes sure of it before the
    // connection is reused. The caller learns of the abort either way.
    if (s != nullptr && !s->Broken() && !s->Command("ROLLBACK")) s->MarkBroken();
    return AbortError();
  }
  if (s == nullptr || s->Broken()) return Error::Local("transaction's connection was lost");
  auto r = s->Command(commit ? "COMMIT" : "ROLLBACK");
  // A connection whose transaction did not end cleanly must not be reused:
  // it could still hold the transaction open.
  if (!r) s->MarkBroken();
  return r;
}

}  // namespace zandrel::mysql
