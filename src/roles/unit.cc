#include "roles/unit.h"

#include "log/console.h"
#include "platform/mysql/row_mapper.h"
#include "store/db.h"
#include "store/list_marks.h"

namespace zandrel::roles {
using function::User;

namespace {

constexpr const char* kInsertGroup = "insert into `group`(name) values (?)";
constexpr const char* kDeleteGroup = "delete from `group` where name=?";
constexpr const char* kLockAccountRows = "select * from `user` where account_id=? for update";
constexpr const char* kInsertFresh = "insert into `user`(account_id,group_name) values (?,?)";
// A blank row is filled by its id: the account's rows of other roles keep
// their role. Only a row that still holds the value read is filled (the rows
// are read locked, so this guard only keeps a change nobody expects from
// being overwritten). Whether the value is blank is decided by Blank() alone,
// on the value read.
constexpr const char* kFillBlank = "update `user` set group_name=? where id=? and group_name<=>?";
constexpr const char* kDeleteRoleRows = "delete from `user`  where account_id=? and group_name=?";
constexpr const char* kDeleteOtherRoleRows =
    "delete from `user` where account_id=? and group_name=? and id<>?";
constexpr const char* kClearRow = "update `user` set group_name='' where id=?";
constexpr const char* kLockRoleRows =
    "select id from `user` where account_id=? and group_name=? for update";
// Locked like the role's rows: a plain read in the unit's transaction would
// see the snapshot its first plain read opened, so a deletion that removes
// several members could count rows another unit removed since.
constexpr const char* kCountRows = "select count(*) from `user` where account_id=? for update";

constexpr unsigned kDuplicateKey = 1062;
// Server errors after which a unit runs once more (RunUnit).
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kLockWaitTimeout = 1205;

// The copy of a row under another role: every column of the User record but
// the generated id.
const std::string& CopySql() {
  static const std::string sql = mysql::InsertSql<User>("`user`");
  return sql;
}

// A row whose group_name is NULL or blank carries no role.
bool Blank(const std::optional<std::string>& group_name) {
  return !group_name || BlankText(*group_name);
}

Task<std::optional<UnitTx>> OpenUnit() {
  auto tx = co_await store::Begin();
  if (!tx) {
    log::PrintLine("创建tx失败 " + tx.Err().Text());
    co_return std::nullopt;
  }
  co_return UnitTx(std::move(*tx));
}

// Commits when no step failed, else rolls back. True only when the commit
// succeeded.
Task<bool> FinishUnit(UnitTx& tx, bool failed) {
  if (failed) {
    (void)co_await tx.Rollback();  // an abort already undid everything
    co_return false;
  }
  auto committed = co_await tx.Commit();
  if (!committed) log::PrintLine("commit failed: " + committed.Err().Text());
  co_return committed.Ok();
}

}  // namespace

bool BlankText(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

void UnitTx::NoteError(const mysql::Error& e) {
  if (e.FromServer() && (e.number == kDeadlock || e.number == kLockWaitTimeout)) {
    conflicted_ = true;
  }
}

Task<bool> RunUnit(const std::function<Task<bool>(UnitTx&)>& steps) {
  for (int run = 1;; ++run) {
    auto tx = co_await OpenUnit();
    if (!tx) co_return false;
    const bool failed = !co_await steps(*tx);
    const bool committed = co_await FinishUnit(*tx, failed);
    store::NoteResourceChange();
    if (committed) co_return true;
    if (run == 2 || !tx->Conflicted()) co_return false;
    log::PrintLine("role unit conflicted; running it again");
  }
}

Task<bool> EnsureGroup(UnitTx& tx, const std::string& role) {
  auto inserted = co_await tx.Exec(kInsertGroup, role);
  if (inserted || !inserted.Err().FromServer() || inserted.Err().number == kDuplicateKey) {
    co_return true;
  }
  log::PrintLine("向group插入报错");
  co_return false;
}

Task<NewGroup> AddGroup(UnitTx& tx, const std::string& role) {
  auto inserted = co_await tx.Exec(kInsertGroup, role);
  if (inserted) co_return NewGroup::kAdded;
  if (inserted.Err().FromServer() && inserted.Err().number == kDuplicateKey) {
    co_return NewGroup::kTaken;
  }
  log::PrintLine("向group插入报错 " + inserted.Err().Text());
  co_return NewGroup::kFailed;
}

Task<mysql::Result<std::uint64_t>> DeleteGroup(UnitTx& tx, const std::string& role) {
  co_return co_await tx.Exec(kDeleteGroup, role);
}

Task<mysql::Result<std::vector<User>>> LockedRows(UnitTx& tx, const std::string& accid) {
  auto rows = co_await tx.Query(kLockAccountRows, accid);
  if (!rows) co_return rows.Err();
  co_return mysql::MapRows<User>(std::move(*rows));
}

Task<mysql::Result<std::uint64_t>> InsertFresh(UnitTx& tx, const std::string& accid,
                                               const std::string& role) {
  co_return co_await tx.Exec(kInsertFresh, accid, role);
}

Task<bool> JoinRows(UnitTx& tx, const std::vector<User>& rows, const std::string& role,
                    const char* fill_label) {
  const User* blank = nullptr;
  const User* lowest = nullptr;
  for (const User& row : rows) {
    if (row.Group_name == role) co_return true;
    if (Blank(row.Group_name) && (!blank || row.Id < blank->Id)) blank = &row;
    if (!lowest || row.Id < lowest->Id) lowest = &row;
  }
  if (blank) {
    auto filled = co_await tx.Exec(kFillBlank, role, blank->Id, blank->Group_name);
    if (!filled) {
      log::PrintLine(std::string(fill_label) + " " + filled.Err().Text());
      co_return false;
    }
    if (*filled == 0) {
      // Taken by another unit since it was read: filling it would overwrite
      // that unit's membership.
      tx.MarkConflict();
      co_return false;
    }
    co_return true;
  }
  if (!lowest) co_return true;
  User copy = *lowest;
  copy.Group_name = role;
  auto params = mysql::ColumnParams(copy);
  mysql::Result<std::uint64_t> copied = std::uint64_t{0};
  if (params) {
    copied = co_await tx.Exec(CopySql(), mysql::ParamList(*params));
  } else {
    copied = params.Err();
  }
  if (!copied) {
    log::PrintLine("插入重复user出错： " + copied.Err().Text());
    co_return false;
  }
  co_return true;
}

Task<Removal> RemoveMembership(UnitTx& tx, const std::string& accid, const std::string& role) {
  auto role_rows = co_await tx.Query(kLockRoleRows, accid, role);
  if (!role_rows) co_return Removal{Removal::kDelete, role_rows.Err().Text()};
  if (role_rows->rows.empty()) co_return Removal{};  // not a member: nothing to write
  auto rows = co_await tx.Query(kCountRows, accid);
  auto total = rows ? mysql::MapInt(*rows) : mysql::Result<std::int64_t>(rows.Err());
  if (!total) co_return Removal{Removal::kDelete, total.Err().Text()};
  if (static_cast<std::int64_t>(role_rows->rows.size()) < *total) {
    auto deleted = co_await tx.Exec(kDeleteRoleRows, accid, role);
    co_return deleted ? Removal{} : Removal{Removal::kDelete, deleted.Err().Text()};
  }
  const std::string kept = role_rows->rows.front().At(0).value_or("");
  if (auto cleared = co_await tx.Exec(kClearRow, kept); !cleared) {
    co_return Removal{Removal::kClear, cleared.Err().Text()};
  }
  if (role_rows->rows.size() > 1) {
    if (auto deleted = co_await tx.Exec(kDeleteOtherRoleRows, accid, role, kept); !deleted) {
      co_return Removal{Removal::kDelete, deleted.Err().Text()};
    }
  }
  co_return Removal{};
}

}  // namespace zandrel::roles
