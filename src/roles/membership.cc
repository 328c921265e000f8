#include "roles/membership.h"

#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "log/console.h"
#include "store/roles.h"

namespace zandrel::roles {
namespace {

using store::accounts::User;

// A row whose group_name is NULL or blank carries no role.
bool Blank(const std::optional<std::string>& group_name) {
  return !group_name || BlankText(*group_name);
}

// The number of `user` rows of `accid`, whatever their role; nullopt (after
// printing "查询user数量时出错 <error>") when it cannot be read.
Task<std::optional<std::int64_t>> QueryUserCount(const std::string& accid) {
  auto count = co_await store::roles::CountAccountRows(accid);
  if (!count) {
    log::PrintLine("查询user数量时出错 " + count.Err().Text());
    co_return std::nullopt;
  }
  co_return *count;
}

// The account_id of every `user` row carrying `role`, in the database's
// order; nullopt (after printing "根据组查询用户失败") when it cannot be read.
Task<std::optional<std::vector<std::string>>> QueryUserByGroup(const std::string& role) {
  auto ids = co_await store::roles::MemberIds(role);
  if (!ids) {
    log::PrintLine("根据组查询用户失败");
    co_return std::nullopt;
  }
  co_return std::move(*ids);
}

// Makes sure the role has its `group` row. An existing row (duplicate key) is
// fine; any other error the server reports fails the unit (printing
// "向group插入报错"). A failure of the connection is not judged here: the
// transaction is then aborted and its commit fails.
Task<bool> EnsureGroup(UnitTx& tx, const std::string& role) {
  auto inserted = co_await store::roles::InsertGroup(tx, role);
  if (inserted || !inserted.Err().FromServer() || inserted.Err().DuplicateKey()) {
    co_return true;
  }
  log::PrintLine("向group插入报错");
  co_return false;
}

// The account's rows, read and locked (store::roles::LockAccountRows);
// prints "查询所有信息失败: <error>" when they cannot be read.
Task<mysql::Result<std::vector<User>>> LockedRows(UnitTx& tx, const std::string& accid) {
  auto rows = co_await store::roles::LockAccountRows(tx, accid);
  if (!rows) log::PrintLine("查询所有信息失败: " + rows.Err().Text());
  co_return rows;
}

// Makes an account whose rows are `rows` a member of `role` with at most one
// statement, leaving it exactly one row of the role and its other rows as they
// are: nothing when a row carries the role already; else the blank row of
// lowest id takes the role (whether it is blank is decided by Blank() alone,
// on the value read); else the row of lowest id is copied under it.
// `fill_label` prints a failed fill.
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
    auto filled = co_await store::roles::FillBlank(tx, role, blank->Id, blank->Group_name);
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
  auto copied = co_await store::roles::CopyUnder(tx, *lowest, role);
  if (!copied) {
    log::PrintLine("插入重复user出错： " + copied.Err().Text());
    co_return false;
  }
  co_return true;
}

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
Task<Removal> RemoveMembership(UnitTx& tx, const std::string& accid, const std::string& role) {
  auto role_rows = co_await store::roles::LockRoleRows(tx, accid, role);
  if (!role_rows) co_return Removal{Removal::kDelete, role_rows.Err().Text()};
  if (role_rows->empty()) co_return Removal{};  // not a member: nothing to write
  auto total = co_await store::roles::CountLockedRows(tx, accid);
  if (!total) co_return Removal{Removal::kDelete, total.Err().Text()};
  if (static_cast<std::int64_t>(role_rows->size()) < *total) {
    auto deleted = co_await store::roles::DeleteRoleRows(tx, accid, role);
    co_return deleted ? Removal{} : Removal{Removal::kDelete, deleted.Err().Text()};
  }
  const std::string& kept = role_rows->front();
  if (auto cleared = co_await store::roles::ClearRow(tx, kept); !cleared) {
    co_return Removal{Removal::kClear, cleared.Err().Text()};
  }
  if (role_rows->size() > 1) {
    auto deleted = co_await store::roles::DeleteOtherRoleRows(tx, accid, role, kept);
    if (!deleted) co_return Removal{Removal::kDelete, deleted.Err().Text()};
  }
  co_return Removal{};
}

// ---- The steps of one unit each; the public functions below reach them.

Task<bool> CreateRoleSteps(UnitTx& tx, const std::string& role,
                           const std::vector<std::string>& accids, const AccountLookup& exists,
                           std::vector<std::string>& listed) {
  listed.clear();
  // Accounts that have their row of the role in this unit: listed again,
  // they are reported without a second read.
  std::set<std::string> joined;
  bool failed = !co_await EnsureGroup(tx, role);
  for (const std::string& accid : accids) {
    if (joined.contains(accid)) {  // listed again: nothing to write
      log::PrintLine("插入的accid已经存在");
      listed.push_back(accid);
      continue;
    }
    const bool found = co_await exists(accid);
    if (!found) {
      listed.push_back(accid);
      const auto inserted = co_await store::roles::InsertFresh(tx, accid, role);
      if (!inserted) {
        log::PrintLine("插入新的user出错");
        failed = true;
      } else {
        joined.insert(accid);
      }
      continue;
    }
    log::PrintLine("插入的accid已经存在");
    auto rows = co_await LockedRows(tx, accid);
    if (!rows) failed = true;
    if (!rows || rows->empty()) continue;  // nothing written, not listed
    const bool filled = co_await JoinRows(tx, *rows, role, "更新空的role_id出错：");
    if (filled) {
      joined.insert(accid);
    } else {
      failed = true;
    }
    listed.push_back(accid);
  }
  co_return !failed;
}

Task<bool> ChangeMemberSteps(UnitTx& tx, const std::string& role, const MemberChange& change) {
  const std::string& accid = change.accid;
  log::PrintLine("optype是 " + log::Printable(change.operation_type));
  if (change.operation_type == "0") {
    bool failed = !co_await EnsureGroup(tx, role);
    log::PrintLine("进入0");
    auto rows = co_await LockedRows(tx, accid);
    if (!rows) failed = true;
    if (!rows || rows->empty()) {
      const auto inserted = co_await store::roles::InsertFresh(tx, accid, role);
      if (!inserted) {
        log::PrintLine("进行更新role是，插入新accid失败： " + inserted.Err().Text());
        failed = true;
      }
      co_return !failed;
    }
    const bool joined = co_await JoinRows(tx, *rows, role, "update role:更新空的role_id出错：");
    co_return joined && !failed;
  }
  const auto count = co_await QueryUserCount(accid);
  if (!count) co_return false;  // no membership statement runs
  const Removal removal = co_await RemoveMembership(tx, accid, role);
  if (removal.failed != Removal::kNone) {
    log::PrintLine((removal.failed == Removal::kClear
                        ? "update role:修改唯一user的group_name失败: "
                        : "update role:删除多个user的group_name失败: ") +
                   removal.error);
    co_return false;
  }
  co_return true;
}

Task<bool> RemoveRoleSteps(UnitTx& tx, const std::string& role) {
  bool failed = false;
  const auto removed = co_await store::roles::DeleteGroupRow(tx, role);
  if (!removed) {
    failed = true;
  } else if (*removed == 0) {
    log::PrintLine("进入0值判断");
    failed = true;
  }
  const auto members = co_await QueryUserByGroup(role);
  if (!members) co_return false;
  for (const std::string& accid : *members) {
    log::PrintLine("查询到的accid为 " + log::Printable(accid));
    const auto count = co_await QueryUserCount(accid);
    if (!count) {
      failed = true;
      continue;
    }
    log::PrintLine(log::Printable(accid) + "的数量是" + std::to_string(*count));
    const Removal removal = co_await RemoveMembership(tx, accid, role);
    if (removal.failed != Removal::kNone) {
      log::PrintLine(
          (removal.failed == Removal::kClear ? "置空时出现错误： " : "删除时出现错误： ") +
          removal.error);
      failed = true;
    }
  }
  co_return !failed;
}

}  // namespace

bool BlankText(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The steps are coroutines of this file only, reached through these plain
// functions: GCC 12 with AddressSanitizer fails (an internal compiler error)
// on these coroutines when they are visible outside the file.
Task<bool> CreateRole(UnitTx& tx, const std::string& role, const std::vector<std::string>& accids,
                      const AccountLookup& exists, std::vector<std::string>& listed) {
  return CreateRoleSteps(tx, role, accids, exists, listed);
}
Task<bool> ChangeMember(UnitTx& tx, const std::string& role, const MemberChange& change) {
  return ChangeMemberSteps(tx, role, change);
}
Task<bool> RemoveRole(UnitTx& tx, const std::string& role) { return RemoveRoleSteps(tx, role); }

Task<NewGroup> AddGroup(UnitTx& tx, const std::string& role) {
  auto inserted = co_await store::roles::InsertGroup(tx, role);
  if (inserted) co_return NewGroup::kAdded;
  if (inserted.Err().DuplicateKey()) co_return NewGroup::kTaken;
  log::PrintLine("向group插入报错 " + inserted.Err().Text());
  co_return NewGroup::kFailed;
}

}  // namespace zandrel::roles
