#pragma once
// The units of the role writes (role.h): the transaction of one unit, its
// rerun after a conflict, and the membership statements a unit runs. For
// role.cc only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "function/user.h"
#include "platform/mysql/async_pool.h"
#include "platform/task.h"

namespace zandrel::roles {

// Empty or ASCII white space only (space, \t, \n, \v, \f, \r); other white
// space, such as U+00A0 or U+3000, is text like any other. The one rule of
// blankness for role names and for group_name.
bool BlankText(std::string_view text);

// The transaction of one unit. Every statement and the commit go through it,
// so it knows whether the server reported a conflict on any of them.
class UnitTx : public mysql::AsyncSqlForms<UnitTx> {
 public:
  explicit UnitTx(mysql::AsyncTransaction tx) : tx_(std::move(tx)) {}

  Task<mysql::Result<mysql::Rows>> Query(std::string_view sql, mysql::ParamList params) {
    co_return Note(co_await tx_.Query(sql, params));
  }
  Task<mysql::Result<mysql::Row>> QueryRow(std::string_view sql, mysql::ParamList params) {
    co_return Note(co_await tx_.QueryRow(sql, params));
  }
  Task<mysql::Result<std::uint64_t>> Exec(std::string_view sql, mysql::ParamList params) {
    co_return Note(co_await tx_.Exec(sql, params));
  }
  using AsyncSqlForms::Exec;
  using AsyncSqlForms::Query;
  using AsyncSqlForms::QueryRow;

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
// (LockedRows, RemoveMembership): a locked read sees the rows as last
// committed, where a plain one would see the snapshot of the transaction's
// first plain read, and a run never decides on rows another unit is about to
// commit. The other reads go through the pool on purpose
// (Query, QueryUserCount, QueryUserByGroup): they run on another connection,
// take no lock and see only committed rows, never the unit's own writes. So
// whether an account exists at all (InsertRole) and which accounts a role
// has (DeleteRole) are judged on what was committed before the unit; an
// account listed twice is remembered in `joined` (InsertRole) because the
// pool cannot see the row the unit just inserted; and the count DeleteRole
// prints for a member is its committed one. The pool keeps connections
// beyond its transaction limit for these reads (Limits::max_transactions).
Task<bool> RunUnit(const std::function<Task<bool>(UnitTx&)>& steps);

// ---- The statements of a unit, each inside its transaction.

// Makes sure the role has its `group` row. An existing row (duplicate key) is
// fine; any other error the server reports fails the unit (printing
// "向group插入报错"). A failure of the connection is not judged here: the
// transaction is then aborted and its commit fails.
Task<bool> EnsureGroup(UnitTx& tx, const std::string& role);

// Inserts the `group` row of a role that must be new. kTaken when the table
// holds the name already (its unique key compares by the column's
// collation); the insert waits for a unit that inserted the same name and
// has not finished. kFailed for any other error.
enum class NewGroup { kAdded, kTaken, kFailed };
Task<NewGroup> AddGroup(UnitTx& tx, const std::string& role);

// Deletes the role's `group` row; the rows deleted.
Task<mysql::Result<std::uint64_t>> DeleteGroup(UnitTx& tx, const std::string& role);

// The account's rows, read and locked: a unit that changed them and has not
// committed yet is waited for, so a join never decides on rows another unit
// is about to change.
Task<mysql::Result<std::vector<function::User>>> LockedRows(UnitTx& tx, const std::string& accid);

// A new row of `accid` holding only its account_id and the role.
Task<mysql::Result<std::uint64_t>> InsertFresh(UnitTx& tx, const std::string& accid,
                                               const std::string& role);

// Makes an account whose rows are `rows` a member of `role` with at most one
// statement, leaving it exactly one row of the role and its other rows as they
// are: nothing when a row carries the role already; else the blank row of
// lowest id takes the role; else the row of lowest id is copied under it
// (every column but the generated id). `fill_label` prints a failed fill.
Task<bool> JoinRows(UnitTx& tx, const std::vector<function::User>& rows, const std::string& role,
                    const char* fill_label);

// The failed step of a membership removal, for the caller's own line.
struct Removal {
  enum Step { kNone, kClear, kDelete } failed = kNone;
  std::string error;
};

// Ends `accid`'s membership in `role` inside `tx`: its rows of the role are
// deleted, except that an account whose every row carries the role keeps one
// of them, cleared (group_name ''), so the account itself is never removed.
// The role's rows and the account's count of rows are read and locked inside
// the transaction, so they are the rows as last committed even when an
// earlier removal of the same transaction has read others.
Task<Removal> RemoveMembership(UnitTx& tx, const std::string& accid, const std::string& role);

}  // namespace zandrel::roles
