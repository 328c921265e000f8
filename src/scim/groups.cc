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

#include "log/console.h"
#include "roles/steps.h"
#include "roles/unit.h"
#include "scim/checks.h"
#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/pages.h"
#include "scim/request.h"
#include "scim/routes.h"
#include "store/db.h"

namespace zandrel::scim::service {

using function::Account_id;
using function::GroupRow;
using function::SingleResponse;
using function::SingleRoleRec;

namespace {

namespace json = boost::json;
using scim::ScimResult;

// What the version of a group is made from: its member rows' count, the sum
// of their ids and their latest update. Every join and removal adds, removes
// or clears a row of the role, so these change with the members.
struct MemberStamp {
  std::int64_t rows = 0;
  std::int64_t id_sum = 0;
  std::string updated;
};

struct MemberRow {
  std::string Group_name;
  std::string Account_id;
  std::int64_t Id = 0;
  std::optional<std::string> Update_time;
  static constexpr auto Fields() {
    using record::F;
    using M = MemberRow;
    return std::tuple{F("Group_name", "", "group_name", &M::Group_name),
                      F("Account_id", "", "account_id", &M::Account_id), F("Id", "", "id", &M::Id),
                      F("Update_time", "", "update_time", &M::Update_time)};
  }
};

// The member rows of one group: their stamp and the account ids in order.
struct Members {
  MemberStamp stamp;
  std::vector<std::string> ids;
  void Add(MemberRow&& row) {
    ++stamp.rows;
    stamp.id_sum += row.Id;
    if (row.Update_time && *row.Update_time > stamp.updated) stamp.updated = *row.Update_time;
    if (ids.empty() || ids.back() != row.Account_id) ids.push_back(std::move(row.Account_id));
  }
};

// The group whose name is `name` exactly (given twice): the column's
// collation alone also takes names that differ in letter case or trailing
// blanks. The first condition keeps the unique key in use.
constexpr const char* kSelectGroup =
    "select name,create_time from `group` where name=? and binary name=?";
constexpr const char* kSelectGroups = "select name,create_time from `group` ";
constexpr const char* kMembersOne =
    "select group_name,account_id,id,update_time from `user` where group_name=? and account_id is "
    "not null order by account_id";
constexpr const char* kIsMember = "select count(*) from `user` where account_id=? and group_name=?";
// Inside a unit: an account that is to join, by its exact id, and a group
// whose externalId is written. Both are locking reads: they see the rows as
// last committed and keep them until the unit ends, so an account or group
// deleted meanwhile is seen, and none can be deleted between the check and
// the write. One indexed lookup each. The account's rows are locked for
// update, as the join locks them next: two units that add one account while
// both held a shared lock would each wait for the other to let it go.
constexpr const char* kLockAccount =
    "select id from `user` where account_id=? and binary account_id=? limit 1 for update";
constexpr const char* kLockGroup =
    "select name from `group` where name=? and binary name=? lock in share mode";

const scim::ColumnMap& Columns() {
  static const scim::ColumnMap map =
      std::move(*scim::ColumnMap::Make(GroupSchema(), {{"displayName", "name"}}));
  return map;
}

// The group's resource with its externalId; without `members` (not read) it
// has neither members nor a version and lastModified, which only the member
// rows tell. Takes turns while it lists the members.
Task<json::object> Resource(const http::Request& r, const GroupRow& group, const Members* members,
                            const std::optional<std::string>& external_id) {
  json::object out;
  out["schemas"] = json::array{json::string(kGroupUrn)};
  out["id"] = group.Name;
  out["displayName"] = group.Name;
  if (external_id) out["externalId"] = *external_id;
  const std::string created = group.Create_time.value_or("");
  json::object meta{{"resourceType", "Group"}, {"location", Location(r, "Groups", group.Name)}};
  if (!created.empty()) meta["created"] = DateTime(created);
  if (members) {
    const std::string users = ResourcePrefix(r, "Users");
    json::array list;
    list.reserve(members->ids.size());
    for (const std::string& m : members->ids) {
      list.push_back(json::object{{"value", m}, {"$ref", ResourceUrl(users, m)}, {"type", "User"}});
      if (list.size() % kTurnEvery == 0) co_await TakeTurn();
    }
    if (!list.empty()) out["members"] = std::move(list);
    const MemberStamp& stamp = members->stamp;
    const std::string modified = std::max(stamp.updated, created);
    if (!modified.empty()) meta["lastModified"] = DateTime(modified);
    meta["version"] = WeakEtag(group.Name + "|" + created + "|" + std::to_string(stamp.rows) + "|" +
                               std::to_string(stamp.id_sum) + "|" + stamp.updated + "|" +
                               external_id.value_or(""));
  }
  out["meta"] = std::move(meta);
  co_return out;
}

// True when a reply under `projection` carries members.
bool ShowsMembers(const scim::Projection& projection) {
  const json::object probe{{"members", json::array{json::object{{"value", "x"}}}}};
  return scim::Project(probe, projection, GroupSchema()).contains("members");
}

// The group `name` with its members; `resource` is nullopt when there is
// none.
struct Loaded {
  bool failed = false;
  std::optional<json::object> resource;
  std::vector<std::string> members;
};

Task<mysql::Result<std::optional<std::string>>> ReadExternalId(const std::string& name) {
  auto pool = co_await store::LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await external_ids::Read(**pool, external_ids::kGroup, name);
}

Task<Loaded> Load(const http::Request& r, const std::string& name) {
  Loaded out;
  auto group = co_await store::QueryRows<GroupRow>(kSelectGroup, name, name);
  if (!group) {
    out.failed = true;
    co_return out;
  }
  if (group->empty()) co_return out;
  auto rows = co_await store::Query(kMembersOne, name);
  if (!rows) {
    out.failed = true;
    co_return out;
  }
  Members members;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    MemberRow row;
    if (!mysql::MapRowInto(std::move(rows->rows[i]), row)) {
      out.failed = true;
      co_return out;
    }
    members.Add(std::move(row));
    if ((i + 1) % kTurnEvery == 0) co_await TakeTurn();
  }
  rows->rows.clear();
  auto external_id = co_await ReadExternalId(name);
  if (!external_id) {
    out.failed = true;
    co_return out;
  }
  out.resource = co_await Resource(r, group->front(), &members, *external_id);
  out.members = std::move(members.ids);
  co_return out;
}

// The group `name` about to change: 404 when there is none, 412 when its
// version does not match If-Match.
Task<ScimResult<Loaded>> LoadForChange(const http::Request& r, const std::string& name) {
  Loaded loaded = co_await Load(r, name);
  if (loaded.failed) co_return StoreFailure("the role could not be read");
  if (!loaded.resource) co_return NotFound("Group", name);
  if (auto refused =
          CheckIfMatch(r, loaded.resource->at("meta").at("version").as_string().c_str())) {
    co_return *refused;
  }
  co_return loaded;
}

// The member values of a checked resource; invalidValue for a blank one.
Task<ScimResult<std::set<std::string>>> MemberValues(const json::object& resource) {
  std::set<std::string> out;
  const json::value* members = scim::FindMember(resource, "members");
  if (members == nullptr || !members->is_array()) co_return out;
  std::size_t seen = 0;
  for (const json::value& m : members->as_array()) {
    const auto value =
        m.is_object() ? Text(scim::FindMember(m.as_object(), "value")) : std::nullopt;
    if (!value || roles::BlankText(*value)) {
      co_return scim::BadRequest(scim::kInvalidValue, "a member needs a value (an account id)");
    }
    out.insert(*value);
    if (++seen % kTurnEvery == 0) co_await TakeTurn();
  }
  co_return out;
}

// 400 for an account id that cannot be one: a new member's value.
std::optional<scim::Error> CheckMember(const std::string& id) {
  return CheckName("members.value", id, kAccountIdChars);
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

// What a unit found that refuses the request; each run starts it afresh.
struct UnitOutcome {
  bool taken = false;                  // the group's name is taken (a creation)
  bool gone = false;                   // the group was deleted meanwhile
  std::optional<std::string> missing;  // the first joining account without rows
};

// The first steps of a unit in which accounts join: each account's rows,
// read and locked in the order of `sorted`, so that two units naming the
// same accounts in other orders never wait for each other in a cycle. The
// first account without rows fails the unit (`missing`): a join would make
// one.
Task<bool> CheckJoining(roles::UnitTx& tx, const std::vector<std::string>& sorted,
                        UnitOutcome& outcome) {
  for (const std::string& id : sorted) {
    auto found = co_await tx.Query(kLockAccount, id, id);
    if (!found) co_return false;
    if (found->rows.empty()) {
      outcome.missing = id;
      co_return false;
    }
  }
  co_return true;
}

// The accounts that `steps` make members, in order.
std::vector<std::string> Joining(const std::vector<Account_id>& steps) {
  std::vector<std::string> out;
  for (const Account_id& step : steps) {
    if (step.Operation_type == "0") out.push_back(step.Accid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The creation of a role that must be new, with its externalId, as one unit.
// The insert of its `group` row decides, under the table's unique key: of
// two units that create one name, the later waits until the earlier commits
// (then its insert fails: `taken`) or rolls back (then it goes on). A taken
// name runs no member change.
Task<bool> CreateNew(roles::UnitTx& tx, const SingleRoleRec& role,
                     const std::vector<std::string>& joining,
                     const std::optional<std::string>& external_id, UnitOutcome& outcome) {
  outcome = {};
  const roles::NewGroup added = co_await roles::AddGroup(tx, role.Role_id);
  if (added != roles::NewGroup::kAdded) {
    outcome.taken = added == roles::NewGroup::kTaken;
    co_return false;
  }
  // Also drops an externalId left by a role of this name deleted elsewhere.
  auto written = co_await external_ids::Write(tx, external_ids::kGroup, role.Role_id, external_id);
  if (!written) co_return false;
  if (!co_await CheckJoining(tx, joining, outcome)) co_return false;
  SingleResponse entry;
  co_return co_await roles::CreateRole(tx, role, entry);
}

// The member changes of one unit, in its transaction.
Task<bool> RunSteps(roles::UnitTx& tx, const std::string& role,
                    const std::vector<Account_id>& steps) {
  for (const Account_id& step : steps) {
    if (!co_await roles::ChangeMember(tx, role, step)) co_return false;
  }
  co_return true;
}

// What one unit writes to a group: member changes ("0" joins), and the
// externalId when `external_id` is set (holding nullopt: none).
struct GroupWrite {
  std::vector<Account_id> steps;
  std::optional<std::optional<std::string>> external_id;
};

Task<bool> WriteSteps(roles::UnitTx& tx, const std::string& role, const GroupWrite& change,
                      const std::vector<std::string>& joining, UnitOutcome& outcome) {
  outcome = {};
  if (change.external_id) {
    auto group = co_await tx.Query(kLockGroup, role, role);
    if (!group) co_return false;
    if (group->rows.empty()) {
      outcome.gone = true;
      co_return false;
    }
    auto written =
        co_await external_ids::Write(tx, external_ids::kGroup, role, *change.external_id);
    if (!written) co_return false;
  }
  if (!co_await CheckJoining(tx, joining, outcome)) co_return false;
  co_return co_await RunSteps(tx, role, change.steps);
}

// 400 for a member that names no account.
scim::Error MissingMember(const std::string& id) {
  return scim::BadRequest(scim::kInvalidValue,
                          "members: no account has the id \"" + log::Printable(id) + "\"");
}

// Runs `change` on group `role` as one unit: 400 for a joining account
// without rows, 404 for a group deleted before its externalId is written,
// 500 when the unit failed; nothing is written then.
Task<ScimResult<void>> RunWrite(const std::string& role, const GroupWrite& change) {
  if (change.steps.empty() && !change.external_id) co_return ScimResult<void>();
  const std::vector<std::string> joining = Joining(change.steps);
  UnitOutcome outcome;
  const bool ok = co_await roles::RunUnit(
      [&](roles::UnitTx& tx) { return WriteSteps(tx, role, change, joining, outcome); });
  if (outcome.missing) co_return MissingMember(*outcome.missing);
  if (outcome.gone) co_return NotFound("Group", role);
  if (!ok) co_return StoreFailure("the group could not be changed; nothing was changed");
  co_return ScimResult<void>();
}

// The member changes that make the members of a group go from `before` to
// `after`: one per account that joins or leaves.
Task<ScimResult<std::vector<Account_id>>> MemberSteps(const std::vector<std::string>& before_list,
                                                      const std::set<std::string>& after) {
  std::size_t seen = 0;
  std::set<std::string> before;
  for (const std::string& b : before_list) {
    before.insert(b);
    if (++seen % kTurnEvery == 0) co_await TakeTurn();
  }
  std::vector<Account_id> steps;
  for (const std::string& a : after) {
    if (++seen % kTurnEvery == 0) co_await TakeTurn();
    if (before.contains(a)) continue;
    if (auto refused = CheckMember(a)) co_return *refused;
    steps.push_back({a, "0"});
  }
  for (const std::string& b : before) {
    if (!after.contains(b)) steps.push_back({b, "1"});
    if (++seen % kTurnEvery == 0) co_await TakeTurn();
  }
  co_return steps;
}

// The members and the externalId a PUT or PATCH stores.
struct Wanted {
  std::set<std::string> members;
  std::optional<std::string> external_id;
};

Task<ScimResult<Wanted>> WantedOf(const json::object& resource) {
  auto external_id = external_ids::Of(resource);
  if (!external_id) co_return external_id.Err();
  auto members = co_await MemberValues(resource);
  if (!members) co_return members.Err();
  co_return Wanted{std::move(*members), std::move(*external_id)};
}

// Stores `wanted` in group `name` whose members were `before`: the member
// changes and the externalId, in one unit.
Task<ScimResult<void>> Store(const std::string& name, const std::vector<std::string>& before,
                             const ScimResult<Wanted>& wanted) {
  if (!wanted) co_return wanted.Err();
  auto steps = co_await MemberSteps(before, wanted->members);
  if (!steps) co_return steps.Err();
  // A named value: GCC destroys a braced temporary of a co_await twice.
  const GroupWrite change{std::move(*steps), wanted->external_id};
  co_return co_await RunWrite(name, change);
}

// The member changes of PATCH operations that name their accounts: add on
// "members" (or without a path, a value with members only), remove on
// `members[value eq "x"]`, and remove on "members" with the values to
// remove. nullopt for any other operation, or an account named twice: those
// take the general way (the engine's Apply on the whole group).
struct DirectChanges {
  std::vector<std::string> add, remove_picked, remove_listed;
};

bool IsMembers(const scim::AttrPath& path) {
  return scim::EqualsFold(path.name, "members") && path.sub.empty() &&
         (path.urn.empty() || scim::EqualsFold(path.urn, kGroupUrn));
}

// The account ids of a members value: objects whose "value" is a string.
bool MemberIds(const json::value& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const json::value& m : value.as_array()) {
    const auto id = m.is_object() ? Text(scim::FindMember(m.as_object(), "value")) : std::nullopt;
    if (!id || roles::BlankText(*id)) return false;
    out.push_back(*id);
  }
  return true;
}

std::optional<DirectChanges> Direct(const std::vector<scim::PatchOperation>& ops) {
  DirectChanges out;
  for (const scim::PatchOperation& op : ops) {
    const bool path_is_members = op.path && IsMembers(op.path->attr) && op.path->sub.empty();
    if (op.op == scim::PatchKind::kAdd && op.value) {
      const json::value* members = nullptr;
      if (path_is_members && !op.path->filter) {
        members = &*op.value;
      } else if (!op.path && op.value->is_object() && op.value->as_object().size() == 1) {
        members = scim::FindMember(op.value->as_object(), "members");
      }
      if (members == nullptr || !MemberIds(*members, out.add)) return std::nullopt;
    } else if (op.op == scim::PatchKind::kRemove && path_is_members && op.path->filter) {
      const scim::Filter& f = *op.path->filter;
      if (f.kind != scim::Filter::Kind::kCompare || f.op != scim::CompareOp::kEq ||
          !scim::EqualsFold(f.path.name, "value") || !f.path.sub.empty() || !f.value.is_string() ||
          op.value) {
        return std::nullopt;
      }
      out.remove_picked.emplace_back(f.value.as_string());
    } else if (op.op == scim::PatchKind::kRemove && path_is_members && op.value) {
      if (!MemberIds(*op.value, out.remove_listed)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  std::set<std::string> seen;
  for (const auto* list : {&out.add, &out.remove_picked, &out.remove_listed}) {
    for (const std::string& id : *list) {
      if (!seen.insert(id).second) return std::nullopt;
    }
  }
  return out;
}

// The direct changes as one unit, without reading the members: a join of an
// account that is a member, and a removal of one that is not, write nothing.
// A picked account that is no member is noTarget, as Apply has it.
Task<void> PatchDirect(http::ResponseWriter& w, const std::string& name,
                       const DirectChanges& changes) {
  auto group = co_await store::QueryRows<GroupRow>(kSelectGroup, name, name);
  if (!group) co_return WriteError(w, StoreFailure("the role could not be read"));
  if (group->empty()) co_return WriteError(w, NotFound("Group", name));
  std::vector<Account_id> steps;
  for (const std::string& id : changes.add) {
    if (auto refused = CheckMember(id)) co_return WriteError(w, *refused);
    steps.push_back({id, "0"});
  }
  for (const std::string& id : changes.remove_picked) {
    auto count = co_await store::QueryInt(kIsMember, id, name);
    if (!count) co_return WriteError(w, StoreFailure("the members could not be read"));
    if (*count == 0) {
      co_return WriteError(w, scim::BadRequest(scim::kNoTarget, "the filter picks no member"));
    }
    steps.push_back({id, "1"});
  }
  for (const std::string& id : changes.remove_listed) steps.push_back({id, "1"});
  const GroupWrite change{std::move(steps), std::nullopt};
  auto written = co_await RunWrite(name, change);
  if (!written) co_return WriteError(w, written.Err());
  w.WriteHeader(204);
}

// The deletion of a role with its externalId.
Task<bool> RemoveGroup(roles::UnitTx& tx, const std::string& role) {
  if (!co_await roles::RemoveRole(tx, role)) co_return false;
  auto erased = co_await external_ids::Erase(tx, external_ids::kGroup, role);
  co_return erased.Ok();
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

// ---- Lists: pages of the `group` table in the order of its unique key;
// members are read only for a page's groups and only when the reply shows
// them (or the filter is matched in memory).

// The member rows of `groups`, by each group's name as its row has it; a
// group without members has no entry.
Task<mysql::Result<std::map<std::string, Members>>> MembersOf(const std::vector<GroupRow>& groups) {
  std::map<std::string, Members> out;
  if (groups.empty()) co_return out;
  std::vector<mysql::Param> params;
  for (const GroupRow& group : groups) params.push_back(mysql::ToParam(group.Name));
  // The join compares as kMembersOne does, and names each row's group as
  // the group row has it.
  auto read = co_await QueryList(
      "select g.name as group_name,u.account_id,u.id,u.update_time from `group` g join `user` u "
      "on u.group_name=g.name where g.name in (" +
          Placeholders(groups.size()) +
          ") and u.account_id is not null order by g.name,u.account_id",
      params);
  if (!read) co_return read.Err();
  for (std::size_t i = 0; i < read->rows.size(); ++i) {
    MemberRow row;
    if (!mysql::MapRowInto(std::move(read->rows[i]), row)) {
      co_return mysql::Error::Local("a member row could not be read");
    }
    out[row.Group_name].Add(std::move(row));
    if ((i + 1) % kTurnEvery == 0) co_await TakeTurn();
  }
  co_return out;
}

// The resources of `groups`, with members when `with_members`.
Task<mysql::Result<std::vector<json::object>>> Resources(const http::Request& r,
                                                         const std::vector<GroupRow>& groups,
                                                         bool with_members) {
  std::vector<json::object> out;
  std::map<std::string, Members> members_of;
  if (with_members) {
    auto read = co_await MembersOf(groups);
    if (!read) co_return read.Err();
    members_of = std::move(*read);
  }
  std::vector<std::string> names;
  for (const GroupRow& group : groups) names.push_back(group.Name);
  auto external = co_await external_ids::OfIds(external_ids::kGroup, names);
  if (!external) co_return external.Err();
  static const Members kNone;
  for (const GroupRow& group : groups) {
    const Members* members = nullptr;
    if (with_members) {
      const auto found = members_of.find(group.Name);
      members = found == members_of.end() ? &kNone : &found->second;
    }
    std::optional<std::string> external_id;
    if (const auto found = external->find(group.Name); found != external->end()) {
      external_id = found->second;
    }
    out.push_back(co_await Resource(r, group, members, external_id));
  }
  co_return out;
}

std::string GroupsWhere(const ListWhere& where) {
  return where.sql.empty() ? std::string() : " where " + where.sql;
}

// The resources of a page whose filter the database answers whole, by the
// unique key: after the mark's name `after`, or at the offset.
Task<mysql::Result<PageRead<json::object>>> PageResources(const http::Request& r,
                                                          const ListQuery& query,
                                                          const ListWhere& where,
                                                          const std::optional<std::string>& after) {
  const Statement page =
      PageOf(std::string(kSelectGroups) + "where 1", "name", after, where.And(), where, query);
  auto read = co_await QueryList(page.sql, page.params);
  if (!read) co_return read.Err();
  auto groups = mysql::MapRows<GroupRow>(std::move(*read));
  if (!groups) co_return groups.Err();
  auto resources = co_await Resources(r, *groups, ShowsMembers(query.projection));
  if (!resources) co_return resources.Err();
  PageRead<json::object> out{std::move(*resources), groups->size(), std::nullopt};
  if (!groups->empty()) out.last = groups->back().Name;
  co_return out;
}

// The next kChunk groups of a scan with their members, those the filter's
// SQL conditions let through, after the name `after`.
Task<mysql::Result<Chunk<json::object>>> NextGroups(const http::Request& r, const ListWhere& where,
                                                    const std::optional<std::string>& after) {
  const Statement chunk =
      ChunkOf(std::string(kSelectGroups) + "where 1", "name", after, where.And(), where);
  auto read = co_await QueryList(chunk.sql, chunk.params);
  if (!read) co_return read.Err();
  auto groups = mysql::MapRows<GroupRow>(std::move(*read));
  if (!groups) co_return groups.Err();
  auto resources = co_await Resources(r, *groups, true);
  if (!resources) co_return resources.Err();
  Chunk<json::object> out{std::move(*resources), std::nullopt};
  if (static_cast<std::int64_t>(groups->size()) == kChunk) out.last = groups->back().Name;
  co_return out;
}

// A page whose filter the database answers whole has totalResults from
// count(*); any other goes through the groups its SQL conditions let through.
Task<mysql::Result<Page<json::object>>> ReadPage(const http::Request& r, const ListQuery& query,
                                                 const ListWhere& where) {
  if (where.none) co_return Page<json::object>{};
  if (!where.in_memory) {
    const Statement count{"select count(*) from `group`" + GroupsWhere(where), where.params};
    co_return co_await CountAndRead<json::object>(query, ConditionsOf("Group", where), count,
                                                  [&](const std::optional<std::string>& after) {
                                                    return PageResources(r, query, where, after);
                                                  });
  }
  co_return co_await Scan<json::object>(
      query, GroupSchema(),
      [&](const std::optional<std::string>& after) { return NextGroups(r, where, after); },
      [](const json::object& g) -> const json::object& { return g; });
}

}  // namespace

Task<void> GetGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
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
  auto where = co_await FilterWhere(query->filter, Columns(), "Group", "name");
  if (!where) co_return WriteError(w, StoreFailure("the roles could not be read"));
  auto page = co_await ReadPage(r, *query, *where);
  if (!page) co_return WriteError(w, StoreFailure("the roles could not be read"));
  json::array resources;
  for (const json::object& resource : page->items) {
    resources.push_back(scim::Project(resource, query->projection, GroupSchema()));
  }
  WriteJson(w, 200, ListResponse(page->total, query->start_index, std::move(resources)));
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
  if (auto refused = CheckName("displayName", *name, kRoleNameChars)) {
    co_return WriteError(w, *refused);
  }
  const auto external_id = external_ids::Of(*resource);
  if (!external_id) co_return WriteError(w, external_id.Err());
  auto members = co_await MemberValues(*resource);
  if (!members) co_return WriteError(w, members.Err());
  SingleRoleRec role{*name, {}};
  for (const std::string& m : *members) {
    if (auto refused = CheckMember(m)) co_return WriteError(w, *refused);
    role.Accounts.push_back({m, "0"});
    if (role.Accounts.size() % kTurnEvery == 0) co_await TakeTurn();
  }
  const std::vector<std::string> joining = Joining(role.Accounts);
  UnitOutcome outcome;
  const bool ok = co_await roles::RunUnit(
      [&](roles::UnitTx& tx) { return CreateNew(tx, role, joining, *external_id, outcome); });
  if (outcome.taken) co_return WriteError(w, MakeError(409, "uniqueness", "displayName is taken"));
  if (outcome.missing) co_return WriteError(w, MissingMember(*outcome.missing));
  if (!ok)
    co_return WriteError(w, StoreFailure("the role could not be created; nothing was changed"));
  co_await Reply(w, r, *name, 201);
}

Task<void> ReplaceGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = Checked(std::move(*body));
  if (!resource) co_return WriteError(w, resource.Err());
  if (Text(scim::FindMember(*resource, "displayName")) != name) {
    co_return WriteError(w, MakeError(400, scim::kMutability, "displayName cannot change"));
  }
  const auto wanted = co_await WantedOf(*resource);
  if (!wanted) co_return WriteError(w, wanted.Err());
  auto loaded = co_await LoadForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  auto stored = co_await Store(name, loaded->members, wanted);
  if (!stored) co_return WriteError(w, stored.Err());
  co_await Reply(w, r, name, 200);
}

Task<void> PatchGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto body = ReadValue(r);
  if (!body) co_return WriteError(w, body.Err());
  auto ops = scim::ParsePatch(*body);
  if (!ops) co_return WriteError(w, ops.Err());
  // Adding or removing named members needs no read of a large group (but a
  // version to match does).
  if (!r.header.Has("If-Match")) {
    if (const auto direct = Direct(*ops)) co_return co_await PatchDirect(w, name, *direct);
  }
  auto loaded = co_await LoadForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  json::object& resource = *loaded->resource;
  resource.erase("meta");
  if (auto applied = scim::Apply(resource, *ops, GroupSchema()); !applied) {
    co_return WriteError(w, applied.Err());
  }
  const auto wanted = co_await WantedOf(resource);
  auto stored = co_await Store(name, loaded->members, wanted);
  if (!stored) co_return WriteError(w, stored.Err());
  // The whole group may be large: the reply is 204 with the new version, as
  // RFC 7644 3.5.2 allows.
  Loaded now = co_await Load(r, name);
  if (now.resource) {
    w.Header().Set("ETag", std::string(now.resource->at("meta").at("version").as_string()));
  }
  w.WriteHeader(204);
}

Task<void> DeleteGroup(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  const std::string& name = *id;
  auto loaded = co_await LoadForChange(r, name);
  if (!loaded) co_return WriteError(w, loaded.Err());
  const bool ok = co_await roles::RunUnit([&](roles::UnitTx& tx) { return RemoveGroup(tx, name); });
  if (!ok)
    co_return WriteError(w, StoreFailure("the role could not be deleted; nothing was changed"));
  w.WriteHeader(204);
}

}  // namespace zandrel::scim::service
