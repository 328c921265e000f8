#include "function/role.h"

#include <cstdint>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "function/body.h"
#include "function/result_groups.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "roles/steps.h"
#include "roles/unit.h"
#include "store/db.h"

namespace zandrel::function {
namespace {

using roles::DeleteGroup;
using roles::EnsureGroup;
using roles::InsertFresh;
using roles::JoinRows;
using roles::LockedRows;
using roles::Removal;
using roles::RemoveMembership;
using roles::RunUnit;
using roles::UnitTx;

constexpr const char* kSelectGroup =
    "select name g_n,description g_d,create_time g_ct from `group` where name=?";

// A role name that is blank names no role (a blank group_name means "in no
// role"): the units of creation and member change refuse it before they
// start, and write nothing.
bool RefusedRoleName(const std::string& role) {
  if (!roles::BlankText(role)) return false;
  log::PrintLine("blank role_id refused");
  return true;
}

}  // namespace

Task<std::optional<std::int64_t>> QueryUserCount(const std::string& accid) {
  auto count =
      co_await store::QueryInt("select count(account_id)  from `user` where account_id=?", accid);
  if (!count) {
    log::PrintLine("查询user数量时出错 " + count.Err().Text());
    co_return std::nullopt;
  }
  co_return *count;
}

Task<std::optional<std::vector<std::string>>> QueryUserByGroup(const std::string& group_name) {
  auto ids =
      co_await store::QueryStrings("select account_id from `user` where group_name=?", group_name);
  if (!ids) {
    log::PrintLine("根据组查询用户失败");
    co_return std::nullopt;
  }
  co_return std::move(*ids);
}

Role empty2nil_role(Role u) {
  record::ForEachField<Role>([&](const auto& f) {
    auto& field = u.*(f.member);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>,
                                 std::optional<std::string>>) {
      if (!field) field = std::string();
    }
  });
  return u;
}

Task<void> QuerySingleRole(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  Role role;
  std::vector<Account_id22> members;
  auto found = co_await store::QueryRows<Account_id22>(
      "select account_id  from user where group_name=?", name);
  if (!found) {
    log::PrintLine("query user:group failed,err:" + found.Err().Text());
    members.push_back({""});
  } else {
    members = std::move(*found);
    auto read = co_await store::QueryRow<Role>(kSelectGroup, name);
    if (read) {
      role = std::move(*read);
    } else {
      log::PrintLine("query  table group xxx,err:" + read.Err().Text());
      members.push_back({""});
    }
  }
  role = empty2nil_role(std::move(role));
  role.Accounts = std::move(members);
  w.Write(json::Write(SingleRoleSendMsgFmt{std::move(role)}));
}

Task<void> QueryMutiRole(http::ResponseWriter& w, http::Request&) {
  auto names = co_await store::QueryStrings("select name from `group` ");
  if (!names) {
    log::PrintLine("query all groups error: " + names.Err().Text());
    co_return;
  }
  MutiRoleSendMsgFmt reply;
  for (const std::string& name : *names) {
    auto members = co_await store::QueryRows<Account_id22>(
        "select account_id from user where group_name=?", name);
    if (!members) {
      log::PrintLine("通过单个group查询 accid失败 " + members.Err().Text());
      co_return;
    }
    if (members->empty()) members->push_back({""});
    auto role = co_await store::QueryRow<Role>(kSelectGroup, name);
    // A role deleted since the names were read is no longer a role: the
    // list goes on without it. Any other failure ends the request.
    if (!role && role.Err().IsNoRows()) continue;
    if (!role) {
      log::PrintLine("通过单个group查询group信息失败 " + role.Err().Text());
      co_return;
    }
    Role out = empty2nil_role(std::move(*role));
    out.Accounts = std::move(*members);
    reply.Role.push_back(std::move(out));
  }
  w.Write(json::Write(reply));
}

namespace {

// ---- The steps of one unit each, run by RunUnit (again after a conflict,
// so each starts from nothing). True when every step succeeded.

// Creation of `role` with its accounts; `entry` lists the accounts handled.
Task<bool> CreateRoleSteps(UnitTx& tx, const SingleRoleRec& role, SingleResponse& entry) {
  entry.Accounts.clear();
  // Accounts that have their row of the role in this unit: listed again,
  // they are reported without a second read.
  std::set<std::string> joined;
  bool failed = !co_await EnsureGroup(tx, role.Role_id);
  for (const Account_id& account : role.Accounts) {
    if (joined.contains(account.Accid)) {  // listed again: nothing to write
      log::PrintLine("插入的accid已经存在");
      entry.Accounts.push_back({account.Accid});
      continue;
    }
    const bool exists = co_await Query(account.Accid);
    if (!exists) {
      entry.Accounts.push_back({account.Accid});
      const auto inserted = co_await InsertFresh(tx, account.Accid, role.Role_id);
      if (!inserted) {
        log::PrintLine("插入新的user出错");
        failed = true;
      } else {
        joined.insert(account.Accid);
      }
      continue;
    }
    log::PrintLine("插入的accid已经存在");
    auto rows = co_await LockedRows(tx, account.Accid);
    if (!rows) {
      log::PrintLine("查询所有信息失败: " + rows.Err().Text());
      failed = true;
    }
    if (!rows || rows->empty()) continue;  // nothing written, not listed
    const bool filled = co_await JoinRows(tx, *rows, role.Role_id, "更新空的role_id出错：");
    if (filled) {
      joined.insert(account.Accid);
    } else {
      failed = true;
    }
    entry.Accounts.push_back({account.Accid});
  }
  co_return !failed;
}

// One member change: operation type "0" makes the account a member of
// `role`, creating the role's `group` row when it has none; any other ends
// its membership and never creates the role.
Task<bool> ChangeMemberSteps(UnitTx& tx, const std::string& role, const Account_id& account) {
  const std::string& accid = account.Accid;
  log::PrintLine("optype是 " + log::Printable(account.Operation_type));
  if (account.Operation_type == "0") {
    bool failed = !co_await EnsureGroup(tx, role);
    log::PrintLine("进入0");
    auto rows = co_await LockedRows(tx, accid);
    if (!rows) {
      log::PrintLine("查询所有信息失败: " + rows.Err().Text());
      failed = true;
    }
    if (!rows || rows->empty()) {
      const auto inserted = co_await InsertFresh(tx, accid, role);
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

// Deletion of `role`: its `group` row, and every member's membership.
Task<bool> RemoveRoleSteps(UnitTx& tx, const std::string& role) {
  bool failed = false;
  const auto removed = co_await DeleteGroup(tx, role);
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

// The steps are coroutines of this file only, reached through these plain
// functions: GCC 12 with AddressSanitizer fails (an internal compiler error)
// on these coroutines when they are visible outside the file.
}  // namespace zandrel::function

namespace zandrel::roles {

Task<bool> CreateRole(UnitTx& tx, const function::SingleRoleRec& role,
                      function::SingleResponse& entry) {
  return function::CreateRoleSteps(tx, role, entry);
}
Task<bool> ChangeMember(UnitTx& tx, const std::string& role, const function::Account_id& account) {
  return function::ChangeMemberSteps(tx, role, account);
}
Task<bool> RemoveRole(UnitTx& tx, const std::string& role) {
  return function::RemoveRoleSteps(tx, role);
}

}  // namespace zandrel::roles

namespace zandrel::function {

using roles::ChangeMember;
using roles::CreateRole;
using roles::RemoveRole;

Task<void> InsertRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) co_return;
  RoleResponseMsg reply;
  for (const SingleRoleRec& role : request.Roles) {
    SingleResponse entry{"1310", role.Role_id, {}};
    if (RefusedRoleName(role.Role_id)) {
      entry.Accounts.push_back({""});
      reply.Return.push_back(std::move(entry));
      continue;
    }
    const bool ok = co_await RunUnit([&](UnitTx& tx) { return CreateRole(tx, role, entry); });
    if (ok) entry.Code_number = "1309";
    if (entry.Code_number == "1310" && entry.Accounts.empty()) entry.Accounts.push_back({""});
    reply.Return.push_back(std::move(entry));
  }
  w.Write(json::Write(reply));
}

Task<void> UpdateRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) co_return;
  enum : std::size_t { kDone, kFailed };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1313", "1314"});
  for (const SingleRoleRec& role : request.Roles) {
    if (!role.Accounts.empty() && RefusedRoleName(role.Role_id)) {
      for (const Account_id& account : role.Accounts) results.Add(kFailed, account.Accid);
      continue;
    }
    for (const Account_id& account : role.Accounts) {
      const bool ok =
          co_await RunUnit([&](UnitTx& tx) { return ChangeMember(tx, role.Role_id, account); });
      results.Add(ok ? kDone : kFailed, account.Accid);
    }
  }
  w.Write(json::Write(std::move(results).Reply()));
}

Task<void> DeleteRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) co_return;
  enum : std::size_t { kDeleted, kNotDeleted };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1311", "1312"});
  results.ListAlways(kDeleted);
  for (const SingleRoleRec& role : request.Roles) {
    const bool ok = co_await RunUnit([&](UnitTx& tx) { return RemoveRole(tx, role.Role_id); });
    log::PrintLine((ok ? "删除success " : "删除falied ") + log::Printable(role.Role_id));
    results.Add(ok ? kDeleted : kNotDeleted, role.Role_id);
  }
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
