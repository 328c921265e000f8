#include "function/role.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "function/body.h"
#include "function/result_groups.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "roles/membership.h"
#include "roles/unit.h"
#include "store/roles.h"

namespace zandrel::function {
namespace {

using roles::RunUnit;
using roles::UnitTx;

// A role name that is blank names no role (a blank group_name means "in no
// role"): the units of creation and member change refuse it before they
// start, and write nothing.
bool RefusedRoleName(const std::string& role) {
  if (!roles::BlankText(role)) return false;
  log::PrintLine("blank role_id refused");
  return true;
}

// The role of a `group` row, without its members.
Role RoleOf(store::roles::GroupRow group) {
  Role out;
  out.Role_id = std::move(group.Name);
  out.Create_date = std::move(group.Create_time);
  out.Role_desc = std::move(group.Description);
  return out;
}

std::vector<Account_id22> Members(std::vector<std::string> ids) {
  std::vector<Account_id22> out;
  out.reserve(ids.size());
  for (std::string& id : ids) out.push_back({std::move(id)});
  return out;
}

}  // namespace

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
  auto found = co_await store::roles::MemberIds(name);
  if (!found) {
    log::PrintLine("query user:group failed,err:" + found.Err().Text());
    members.push_back({""});
  } else {
    members = Members(std::move(*found));
    auto read = co_await store::roles::GroupOf(name);
    if (read) {
      role = RoleOf(std::move(*read));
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
  auto names = co_await store::roles::GroupNames();
  if (!names) {
    log::PrintLine("query all groups error: " + names.Err().Text());
    co_return;
  }
  MutiRoleSendMsgFmt reply;
  for (const std::string& name : *names) {
    auto members = co_await store::roles::MemberIds(name);
    if (!members) {
      log::PrintLine("通过单个group查询 accid失败 " + members.Err().Text());
      co_return;
    }
    if (members->empty()) members->push_back("");
    auto role = co_await store::roles::GroupOf(name);
    // A role deleted since the names were read is no longer a role: the
    // list goes on without it. Any other failure ends the request.
    if (!role && role.Err().IsNoRows()) continue;
    if (!role) {
      log::PrintLine("通过单个group查询group信息失败 " + role.Err().Text());
      co_return;
    }
    Role out = empty2nil_role(RoleOf(std::move(*role)));
    out.Accounts = Members(std::move(*members));
    reply.Role.push_back(std::move(out));
  }
  w.Write(json::Write(reply));
}

Task<void> InsertRole(http::ResponseWriter& w, http::Request& r) {
  RoleRecMsg request;
  if (!ReadBody(r, request)) co_return;
  const roles::AccountLookup exists = [](const std::string& accid) { return Query(accid); };
  RoleResponseMsg reply;
  for (const SingleRoleRec& role : request.Roles) {
    SingleResponse entry{"1310", role.Role_id, {}};
    if (RefusedRoleName(role.Role_id)) {
      entry.Accounts.push_back({""});
      reply.Return.push_back(std::move(entry));
      continue;
    }
    std::vector<std::string> accids;
    accids.reserve(role.Accounts.size());
    for (const Account_id& account : role.Accounts) accids.push_back(account.Accid);
    std::vector<std::string> listed;
    const bool ok = co_await RunUnit(
        [&](UnitTx& tx) { return roles::CreateRole(tx, role.Role_id, accids, exists, listed); });
    if (ok) entry.Code_number = "1309";
    entry.Accounts = Members(std::move(listed));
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
      const roles::MemberChange change{account.Accid, account.Operation_type};
      const bool ok = co_await RunUnit(
          [&](UnitTx& tx) { return roles::ChangeMember(tx, role.Role_id, change); });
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
    const bool ok =
        co_await RunUnit([&](UnitTx& tx) { return roles::RemoveRole(tx, role.Role_id); });
    log::PrintLine((ok ? "删除success " : "删除falied ") + log::Printable(role.Role_id));
    results.Add(ok ? kDeleted : kNotDeleted, role.Role_id);
  }
  w.Write(json::Write(std::move(results).Reply()));
}

}  // namespace zandrel::function
