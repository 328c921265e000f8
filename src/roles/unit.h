#pragma once
// The role unit: the transaction in which one role write (a role's creation
// or deletion, or one account's membership change) runs, and its rerun after
// a conflict. The platform's role routes and the SCIM groups both run their
// writes as units; the steps of the membership rules are membership.h's.
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/mysql/async_pool.h"
#include "platform/task.h"
#include "store/roles.h"

namespace zandrel::roles {

// The transaction of one unit. Every statement and the commit go through it,
// so it knows whether the server reported a conflict on any of them.
class UnitTx final : public store::roles::Tx {
 public:
  explicit UnitTx(mysql::AsyncTransaction tx) : tx_(std::move(tx)) {}

  Task<mysql::Result<mysql::Rows>> Query(std::string_view sql, mysql::ParamList params) override {
    co_return Note(co_await tx_.Query(sql, params));
  }
  Task<mysql::Result<mysql::Row>> QueryRow(std::string_view sql, mysql::ParamList params) override {
    co_return Note(co_await tx_.QueryRow(sql, params));
  }
  Task<mysql::Result<std::uint64_t>> Exec(std::string_view sql, mysql::ParamList params) override {
    co_return Note(co_await tx_.Exec(sql, params));
  }
  using Tx::Exec;
  using Tx::Query;
  using Tx::QueryRow;

  Task<mysql::Result<void>> Commit() { co_return Note(co_await tx_.Commit()); }
  Task<mysql::Result<void>> Rollback() { co_return co_await tx_.Rollback(); }
  bool Conflicted() const { return conflicted_; }
  // The unit's reads went stale under it (another unit changed a row it was
  // about to fill): it fails and runs again, as after a server conflict.
  void MarkConflict() { conflicted_ = true; }

 private:
  template <class T>
  mysql::Result<T> Note(mysql::Result<T> r) {
    if (!r) NoteError(r.Err());
    return r;
  }
  // Marks a conflict when `e` is one (see RunUnit).
  void NoteError(const mysql::Error& e);

  mysql::AsyncTransaction tx_;
  bool conflicted_ = false;
};

// Runs one unit: `steps(tx)` makes its statements in a fresh transaction and
// returns false when one of them failed. A transaction that cannot begin
// prints "创建tx失败 <error>" and the unit runs none of its statements. A
// unit whose steps all succeeded commits; one whose commit the server refuses
// (printing "commit failed: <error>") has failed. A unit that failed after
// the server reported a conflict (a deadlock, 1213, which is also how a
// Galera node reports a write set that lost certification, or a lock wait
// timeout, 1205; at a statement or at the commit) is rolled back and runs
// once more from its start, in a new transaction; `steps` must therefore
// start from nothing each time. True when a run committed.
//
// Not every read of a unit is in its transaction. The rows a join fills or
// copies, the rows a removal deletes or clears and the count of the
// account's rows that decides between the two are read inside it, locked
// (store::roles::LockAccountRows, LockRoleRows, CountLockedRows): a locked
// read sees the rows as last committed, where a plain one would see the
// snapshot of the transaction's first plain read, and a run never decides on
// rows another unit is about to commit. The other reads go through the pool
// on purpose (the account lookup of a creation, CountAccountRows,
// MemberIds): they run on another connection, take no lock and see only
// committed rows, never the unit's own writes. So whether an account exists
// at all (a creation) and which accounts a role has (a deletion) are judged
// on what was committed before the unit; an account listed twice in a
// creation is remembered there because the pool cannot see the row the unit
// just inserted; and the count a deletion prints for a member is its
// committed one. The pool keeps connections beyond its transaction limit for
// these reads (Limits::max_transactions).
Task<bool> RunUnit(const std::function<Task<bool>(UnitTx&)>& steps);

}  // namespace zandrel::roles
