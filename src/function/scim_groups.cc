// Groups: roles. A group's id and displayName are the role name, its members
// the accounts with a row of the role. Writes are role units: creation, one
// unit of member changes (the fewest: only the accounts that join or leave),
// deletion; a failed unit changes nothing.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "function/role_steps.h"
#include "function/role_unit.h"
#include "function/scim.h"
#include "function/scim_common.h"
#include "platform/scim/patch.h"
#include "store/db.h"

namespace zandrel::function::scim_service {
namespace {

namespace json = boost::json;
using scim::ScimResult;

struct GroupRow {
  std::string Name;
  std::optional<std::string> Create_time;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Name", "", "name", &GroupRow::Name),
                      F("Create_time", "", "create_time", &GroupRow::Create_time)};
  }
};

// What the version of a group is made from: its member rows' count, the sum
// of their ids and their latest update. Every join and removal adds, removes
// or clears a row of the role, so these change with the members.
struct MemberStamp {
  std::string Group_name;
  std::int64_t Rows = 0;
  std::optional<std::string> Id_sum, Updated;
  static constexpr auto Fields() {
    using record::F;
    using M = MemberStamp;
    return std::tuple{F("Group_name", "", "group_name", &M::Group_name),
                      F("Rows", "", "n", &M::Rows), F("Id_sum", "", "s", &M::Id_sum),
                      F("Updated", "", "u", &M::Updated)};
  }
};

struct MemberRow {
  std::string Group_name;
  std::string Account_id;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Group_name", "", "group_name", &MemberRow::Group_name),
                      F("Account_id", "", "account_id", &MemberRow::Account_id)};
  }
};

constexpr const char* kSelectGroup = "select name,create_time from `group` where name=?";
constexpr const char* kSelectGroups = "select name,create_time from `group` ";
constexpr const char* kStampOne =
    "select group_name,count(*) n,sum(id) s,max(update_time) u from `user` where group_name=? "
    "group by group_name";
constexpr const char* kStampAll =
    "select group_name,count(*) n,sum(id) s,max(update_time) u from `user` where group_name<>'' "
    "group by group_name";
constexpr const char* kMembersOne =
    "select group_name,account_id from `user` where group_name=? and account_id is not null "
    "order by account_id";
constexpr const char* kMembersAll =
    "select group_name,account_id from `user` where group_name<>'' and account_id is not null "
    "order by group_name,account_id";

const scim::ColumnMap& Columns() {
  static const scim::ColumnMap map =
      std::move(*scim::ColumnMap::Make(GroupSchema(), {{"displayName", "name"}}));
  return map;
}

json::object Resource(const http::Request& r, const GroupRow& group, const MemberStamp& stamp,
                      const std::vector<std::string>* members) {
  json::object out;
  out["schemas"] = json::array{json::string(kGroupUrn)};
  out["id"] = group.Name;
  out["displayName"] = group.Name;
  if (members) {
    json::array list;
    std::string last;
    for (const std::string& m : *members) {
      if (!list.empty() && m == last) continue;
      last = m;
      list.push_back(
          json::object{{"value", m}, {"$ref", Location(r, "Users", m)}, {"type", "User"}});
    }
    if (!list.empty()) out["members"] = std::move(list);
  }
  const std::string created = group.Create_time.value_or("");
  std::string modified = stamp.Updated.value_or("");
  if (modified < created) modified = created;
  const std::string version =
      WeakEtag(group.Name + "|" + created + "|" + std::to_string(stamp.Rows) + "|" +
               stamp.Id_sum.value_or("") + "|" + stamp.Updated.value_or(""));
  json::object meta{{"resourceType", "Group"},
                    {"location", Location(r, "Groups", group.Name)},
                    {"version", version}};
  if (!created.empty()) meta["created"] = DateTime(created);
  if (!modified.empty()) meta["lastModified"] = DateTime(modified);
  out["meta"] = std::move(meta);
  return out;
}

// True when a reply under `projection` carries members.
bool ShowsMembers(const scim::Projection& projection) {
  const json::object probe{{"members", json::array{json::object{{"value", "x"}}}}};
  return scim::Project(probe, projection, GroupSchema()).contains("members");
}

// The group `name` with its members; nullopt in `found` when there is none.
struct Loaded {
  bool failed = false;
  std::optional<json::object> resource;
  std::vector<std::string> members;
};

Task<Loaded> Load(const http::Request& r, const std::string& name) {
  Loaded out;
  auto group = co_await store::QueryRows<GroupRow>(kSelectGroup, name);
  if (!group) {
    out.failed = true;
    co_return out;
  }
  if (group->empty()) co_return out;
  auto stamp = co_await store::QueryRows<MemberStamp>(kStampOne, name);
  auto members = co_await store::QueryRows<MemberRow>(kMembersOne, name);
  if (!stamp || !members) {
    out.failed = true;
    co_return out;
  }
  for (MemberRow& m : *members) out.members.push_back(std::move(m.Account_id));
  out.members.erase(std::unique(out.members.begin(), out.members.end()), out.members.end());
  out.resource =
      Resource(r, group->front(), stamp->empty() ? MemberStamp{} : stamp->front(), &out.members);
  co_return out;
}

// The member values of a checked resource; invalidValue for a blank one.
ScimResult<std::set<std::string>> MemberValues(const json::object& resource) {
  std::set<std::string> out;
  const json::value* members = scim::FindMember(resource, "members");
  if (members == nullptr || !members->is_array()) return out;
  for (const json::value& m : members->as_array()) {
    const auto value =
        m.is_object() ? Text(scim::FindMember(m.as_object(), "value")) : std::nullopt;
    if (!value || roles::BlankText(*value)) {
      return scim::BadRequest(scim::kInvalidValue, "a member needs a value (an account id)");
    }
    out.insert(*value);
  }
  return out;
}

ScimResult<json::object> Checked(json::object body) {
  if (!HasSchema(body, kGroupUrn)) {
    return scim::BadRequest(scim::kInvalidSyntax, "schemas must list " + std::string(kGroupUrn));
  }
  for (std::string_view key : {"id", "meta", "schemas"}) {
    if (json::value* v = scim::FindMember(body, key)) *v = nullptr;
  }
  json::object out;
  std::vector<scim::PatchOperation> ops{
      {scim::PatchKind::kReplace, std::nullopt, json::value(std::move(body))}};
  if (auto applied = scim::Apply(out, ops, GroupSchema()); !applied) return applied.Err();
  return out;
}

// The member changes of one unit, in its transaction.
Task<bool> RunSteps(roles::UnitTx& tx, const std::string& role,
                    const std::vector<Account_id>& steps) {
  for (const Account_id& step : steps) {
    if (!co_await roles::ChangeMember(tx, role, step)) co_return false;
  }
  co_return true;
}

// One unit that makes the members of `role` go from `before` to `after`:
// one member change per account that joins or leaves.
Task<bool> ChangeMembers(const std::string& role, const std::set<std::string>& before,
                         const std::set<std::string>& after) {
  std::vector<Account_id> steps;
  for (const std::string& a : after) {
    if (!before.contains(a)) steps.push_back({a, "0"});
  }
  for (const std::string& b : before) {
    if (!after.contains(b)) steps.push_back({b, "1"});
  }
  if (steps.empty()) co_return true;
  co_return co_await roles::RunUnit([&](roles::UnitTx& tx) { return RunSteps(tx, role, steps); });
}

Task<void> Reply(http::ResponseWriter& w, http::Request& r, const std::string& name, int status) {
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed || !loaded.resource) {
    co_return WriteError(w, StoreFailure("the role could not be read back"));
  }
  auto projection = ReadProjection(r);
  WriteResource(w, status, *loaded.resource, projection ? *projection : scim::Projection{},
                GroupSchema());
}

}  // namespace

Task<void> GetGroup(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  auto projection = ReadProjection(r);
  if (!projection) co_return WriteError(w, projection.Err());
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!loaded.resource) co_return WriteError(w, NotFound("Group", name));
  WriteResource(w, 200, *loaded.resource, *projection, GroupSchema());
}

Task<void> ListGroups(http::ResponseWriter& w, http::Request& r) {
  auto query = ReadListQuery(r, GroupSchema());
  if (!query) co_return WriteError(w, query.Err());
  std::string sql = kSelectGroups;
  std::vector<mysql::Param> params;
  bool in_memory = false;
  if (query->filter) {
    if (auto where = scim::ToSql(*query->filter, Columns())) {
      sql += "where " + where->where;
      for (std::string& p : where->params) params.push_back(mysql::ToParam(std::move(p)));
    } else {
      in_memory = true;
    }
  }
  sql += " order by name";
  auto pool = co_await store::LocalPool();
  if (!pool) co_return WriteError(w, StoreFailure("the roles could not be read"));
  auto read = co_await (*pool)->Query(sql, mysql::ParamList(params));
  if (!read) co_return WriteError(w, StoreFailure("the roles could not be read"));
  auto groups = mysql::MapRows<GroupRow>(std::move(*read));
  auto stamps = co_await store::QueryRows<MemberStamp>(kStampAll);
  if (!groups || !stamps) co_return WriteError(w, StoreFailure("the roles could not be read"));
  std::map<std::string, MemberStamp> stamp_of;
  for (MemberStamp& s : *stamps) stamp_of.emplace(s.Group_name, std::move(s));
  const bool with_members = in_memory || ShowsMembers(query->projection);
  std::map<std::string, std::vector<std::string>> members_of;
  if (with_members) {
    auto members = co_await store::QueryRows<MemberRow>(kMembersAll);
    if (!members) co_return WriteError(w, StoreFailure("the members could not be read"));
    for (MemberRow& m : *members) members_of[m.Group_name].push_back(std::move(m.Account_id));
  }
  static const std::vector<std::string> kNone;
  json::array page;
  std::size_t total = 0;
  const auto first = static_cast<std::size_t>(query->start_index - 1);
  for (const GroupRow& group : *groups) {
    const auto stamp = stamp_of.find(group.Name);
    const auto members = members_of.find(group.Name);
    const std::vector<std::string>* list = nullptr;
    if (with_members) list = members == members_of.end() ? &kNone : &members->second;
    json::object resource =
        Resource(r, group, stamp == stamp_of.end() ? MemberStamp{} : stamp->second, list);
    if (in_memory && !scim::Matches(*query->filter, resource, GroupSchema())) continue;
    const std::size_t position = total++;
    if (position < first || page.size() >= static_cast<std::size_t>(query->count)) continue;
    page.push_back(scim::Project(resource, query->projection, GroupSchema()));
  }
  WriteJson(w, 200, ListResponse(total, query->start_index, std::move(page)));
}

Task<void> CreateGroup(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = Checked(std::move(*body));
  if (!resource) co_return WriteError(w, resource.Err());
  const auto name = Text(scim::FindMember(*resource, "displayName"));
  if (!name || roles::BlankText(*name)) {
    co_return WriteError(w, scim::BadRequest(scim::kInvalidValue, "displayName is required"));
  }
  auto members = MemberValues(*resource);
  if (!members) co_return WriteError(w, members.Err());
  auto existing = co_await store::QueryRows<GroupRow>(kSelectGroup, *name);
  if (!existing) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!existing->empty())
    co_return WriteError(w, MakeError(409, "uniqueness", "displayName is taken"));
  SingleRoleRec role{*name, {}};
  for (const std::string& m : *members) role.Accounts.push_back({m, "0"});
  SingleResponse entry;
  const bool ok = co_await roles::RunUnit(
      [&](roles::UnitTx& tx) { return roles::CreateRole(tx, role, entry); });
  if (!ok)
    co_return WriteError(w, StoreFailure("the role could not be created; nothing was changed"));
  co_await Reply(w, r, *name, 201);
}

Task<void> ReplaceGroup(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = Checked(std::move(*body));
  if (!resource) co_return WriteError(w, resource.Err());
  if (Text(scim::FindMember(*resource, "displayName")) != name) {
    co_return WriteError(w, MakeError(400, scim::kMutability, "displayName cannot change"));
  }
  auto after = MemberValues(*resource);
  if (!after) co_return WriteError(w, after.Err());
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!loaded.resource) co_return WriteError(w, NotFound("Group", name));
  if (auto refused =
          CheckIfMatch(r, loaded.resource->at("meta").at("version").as_string().c_str())) {
    co_return WriteError(w, *refused);
  }
  const std::set<std::string> before(loaded.members.begin(), loaded.members.end());
  if (!co_await ChangeMembers(name, before, *after)) {
    co_return WriteError(w, StoreFailure("the members could not be changed; nothing was changed"));
  }
  co_await Reply(w, r, name, 200);
}

Task<void> PatchGroup(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  auto body = ReadValue(r);
  if (!body) co_return WriteError(w, body.Err());
  auto ops = scim::ParsePatch(*body);
  if (!ops) co_return WriteError(w, ops.Err());
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!loaded.resource) co_return WriteError(w, NotFound("Group", name));
  json::object& resource = *loaded.resource;
  if (auto refused = CheckIfMatch(r, resource.at("meta").at("version").as_string().c_str())) {
    co_return WriteError(w, *refused);
  }
  resource.erase("meta");
  if (auto applied = scim::Apply(resource, *ops, GroupSchema()); !applied) {
    co_return WriteError(w, applied.Err());
  }
  auto after = MemberValues(resource);
  if (!after) co_return WriteError(w, after.Err());
  const std::set<std::string> before(loaded.members.begin(), loaded.members.end());
  if (!co_await ChangeMembers(name, before, *after)) {
    co_return WriteError(w, StoreFailure("the members could not be changed; nothing was changed"));
  }
  // The whole group may be large: the reply is 204 with the new version, as
  // RFC 7644 3.5.2 allows.
  Loaded now = co_await Load(r, name);
  if (now.resource) {
    w.Header().Set("ETag", std::string(now.resource->at("meta").at("version").as_string()));
  }
  w.WriteHeader(204);
}

Task<void> DeleteGroup(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Var("id"));
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (!loaded.resource) co_return WriteError(w, NotFound("Group", name));
  if (auto refused =
          CheckIfMatch(r, loaded.resource->at("meta").at("version").as_string().c_str())) {
    co_return WriteError(w, *refused);
  }
  const bool ok =
      co_await roles::RunUnit([&](roles::UnitTx& tx) { return roles::RemoveRole(tx, name); });
  if (!ok)
    co_return WriteError(w, StoreFailure("the role could not be deleted; nothing was changed"));
  w.WriteHeader(204);
}

}  // namespace zandrel::function::scim_service
