#include "function/role.h"

#include <cstdint>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

#include "function/body.h"
#include "function/result_groups.h"
#include "function/role_unit.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/json/codec.h"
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

std::optional<std::int64_t> QueryUserCount(const std::string& accid) {
  auto count = store::QueryInt("select count(account_id)  from `user` where account_id=?", accid);
  if (!count) {
    log::PrintLine("查询user数量时出错 " + count.Err().Text());
    return std::nullopt;
  }
  return *count;
}

std::optional<std::vector<std::string>> QueryUserByGroup(const std::string& group_name) {
  auto ids = store::QueryStrings("select account_id from `user` where group_name=?", group_name);
  if (!ids) {
    log::PrintLine("根据组查询用户失败");
    return std::nullopt;
  }
  return std::move(*ids);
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

void QuerySingleRole(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  Role role;
  std::vector<Account_id22> members;
  auto found =
      store::QueryRows<Account_id22>("select account_id  from user where group_name=?", name);
  if (!found) {
    log::PrintLine("query user:group failed,err:" + found.Err().Text());
    members.push_back({""});
  } else {
    members = std::move(*found);
    auto read = store::QueryRow<Role>(kSelectGroup, name);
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

void QueryMutiRole(http::ResponseWriter& w, http::Request&) {
  auto names = store::QueryStrings("select name from `group` ");
  if (!names) {
    log::PrintLine("query all groups error: " + names.Err().Text());
    return;
  }
  MutiRoleSendMsgFmt reply;
  for (const std::string& name : *names) {
    auto members =
        store::QueryRows<Account_id22>("select account_id from user where group_name=?", name);
    if (!members) {
      log::PrintLine("通过单个group查询 accid失败 " + members.Err().Text());
      return;
    }
    if (members->empty()) members->push_back({""});
    auto role = store::QueryRow<Role>(kSelectGroup, name);
    if (!role) {
      log::PrintLine("通过单个group查询group信息失败 " + role.Err().Text());
      return;
    }
    Role out = empty2nil_role(std::move(*role));
    out.Accounts = std::move(*members);
    reply.Role.push_back(std::move(out));
  }
  w.Write(json::Write(reply));
}

void InsertRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  RoleResponseMsg reply;
  for (const SingleRoleRec& role : request.Roles) {
    SingleResponse entry{"1310", role.Role_id, {}};
    if (RefusedRoleName(role.Role_id)) {
      entry.Accounts.push_back({""});
      reply.Return.push_back(std::move(entry));
      continue;
    }
    const bool ok = RunUnit([&](UnitTx& tx) {
      entry.Accounts.clear();
      // Accounts that have their row of the role in this unit: listed again,
      // they are reported without a second read.
      std::set<std::string> joined;
      bool failed = !EnsureGroup(tx, role.Role_id);
      for (const Account_id& account : role.Accounts) {
        if (joined.contains(account.Accid)) {  // listed again: nothing to write
          log::PrintLine("插入的accid已经存在");
          entry.Accounts.push_back({account.Accid});
          continue;
        }
        if (!Query(account.Accid)) {
          entry.Accounts.push_back({account.Accid});
          if (!InsertFresh(tx, account.Accid, role.Role_id)) {
            log::PrintLine("插入新的user出错");
            failed = true;
          } else {
            joined.insert(account.Accid);
          }
          continue;
        }
        log::PrintLine("插入的accid已经存在");
        auto rows = LockedRows(tx, account.Accid);
        if (!rows) {
          log::PrintLine("查询所有信息失败: " + rows.Err().Text());
          failed = true;
        }
        if (!rows || rows->empty()) continue;  // nothing written, not listed
        if (JoinRows(tx, *rows, role.Role_id, "更新空的role_id出错：")) {
          joined.insert(account.Accid);
        } else {
          failed = true;
        }
        entry.Accounts.push_back({account.Accid});
      }
      return !failed;
    });
    if (ok) entry.Code_number = "1309";
    if (entry.Code_number == "1310" && entry.Accounts.empty()) entry.Accounts.push_back({""});
    reply.Return.push_back(std::move(entry));
  }
  w.Write(json::Write(reply));
}

void UpdateRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  enum : std::size_t { kDone, kFailed };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1313", "1314"});
  for (const SingleRoleRec& role : request.Roles) {
    if (!role.Accounts.empty() && RefusedRoleName(role.Role_id)) {
      for (const Account_id& account : role.Accounts) results.Add(kFailed, account.Accid);
      continue;
    }
    for (const Account_id& account : role.Accounts) {
      const std::string& accid = account.Accid;
      const bool ok = RunUnit([&](UnitTx& tx) {
        log::PrintLine("optype是 " + log::Printable(account.Operation_type));
        bool failed = !EnsureGroup(tx, role.Role_id);
        if (account.Operation_type == "0") {
          log::PrintLine("进入0");
          auto rows = LockedRows(tx, accid);
          if (!rows) {
            log::PrintLine("查询所有信息失败: " + rows.Err().Text());
            failed = true;
          }
          if (!rows || rows->empty()) {
            if (auto inserted = InsertFresh(tx, accid, role.Role_id); !inserted) {
              log::PrintLine("进行更新role是，插入新accid失败： " + inserted.Err().Text());
              failed = true;
            }
          } else if (!JoinRows(tx, *rows, role.Role_id, "update role:更新空的role_id出错：")) {
            failed = true;
          }
        } else if (!QueryUserCount(accid)) {
          failed = true;  // no membership statement runs
        } else if (Removal removal = RemoveMembership(tx, accid, role.Role_id);
                   removal.failed != Removal::kNone) {
          log::PrintLine((removal.failed == Removal::kClear
                              ? "update role:修改唯一user的group_name失败: "
                              : "update role:删除多个user的group_name失败: ") +
                         removal.error);
          failed = true;
        }
        return !failed;
      });
      results.Add(ok ? kDone : kFailed, accid);
    }
  }
  w.Write(json::Write(std::move(results).Reply()));
}

void DeleteRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) return;
  enum : std::size_t { kDeleted, kNotDeleted };
  ResultGroups<DeleteRet, sinRoleId, 2> results({"1311", "1312"});
  results.ListAlways(kDeleted);
  for (const SingleRoleRec& role : request.Roles) {
    const bool ok = RunUnit([&](UnitTx& tx) {
      bool failed = false;
      auto removed = DeleteGroup(tx, role.Role_id);
      if (!removed) {
        failed = true;
      } else if (*removed == 0) {
        log::PrintLine("进入0值判断");
        failed = true;
      }
      if (auto members = QueryUserByGroup(role.Role_id); !members) {
        failed = true;
      } else {
        for (const std::string& accid : *members) {
          log::PrintLine("查询到的accid为 " + log::Printable(accid));
          auto count = QueryUserCount(accid);
          if (!count) {
            failed = true;
            continue;
          }
          log::PrintLine(log::Printable(accid) + "的数量是" + std::to_string(*count));
          Removal removal = RemoveMembership(tx, accid, role.Role_id);
          if (removal.failed != Removal::kNone) {
            log::PrintLine(
                (removal.failed == Removal::kClear ? "置空时出现错误： " : "删除时出现错误： ") +
                removal.error);
            failed = true;
          }
        }
      }
      return !failed;
    });
    log::PrintLine((ok ? "删除success " : "删除falied ") + log::Printable(role.Role_id));
    results.Add(ok ? kDeleted : kNotDeleted, role.Role_id);
  }
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
