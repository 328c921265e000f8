/*
 * Builds the JSON resource of a group from three store reads: the group's row, its member rows and
 * its externalId. Member rows are folded one at a time into a GroupMembers, which gathers both the
 * account ids and the stamp that the version is made from. LoadGroup does this for one name, and
 * LoadGroupForChange adds the checks a write needs; GroupResources does it for a list with one
 * read per kind of data. Both paths end in the same Resource function, so a group has the same
 * version in a list with members as when read alone.
 */
#include "scim/group_resource.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/request.h"
#include "store/db.h"

namespace zandrel::scim::service {
namespace {

namespace json = boost::json;
using store::roles::GroupRow;
using store::roles::MemberRow;

// The group's resource with its externalId; without `members` (not read) it
// has neither members nor a version and lastModified, which only the member
// rows tell. Takes turns while it lists the members.
Task<json::object> Resource(const http::Request& r, const GroupRow& group,
                            const GroupMembers* members,
                            const std::optional<std::string>& external_id) {
  json::object out;
  out["schemas"] = json::array{json::string(kGroupUrn)};
  out["id"] = group.Name;
  out["displayName"] = group.Name;
  if (external_id) out["externalId"] = *external_id;
  const std::string created = group.Create_time.value_or("");
  json::object meta{{"resourceType", "Group"}, {"location", Location(r, "Groups", group.Name)}};
  if (!created.empty()) meta["created"] = DateTime(created);
  // A null pointer means the members were not read; an empty GroupMembers means there are none,
  // and still yields a version.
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
    // Both are compared as text, and an empty string sorts first, so a group without member
    // updates falls back to its creation time.
    const std::string modified = std::max(stamp.updated, created);
    if (!modified.empty()) meta["lastModified"] = DateTime(modified);
    // For a group "ops" created at C with member rows 4 and 9, last updated at U, and no
    // externalId, the text is "ops|C|2|13|U|". The externalId is part of it because changing that
    // touches no member row.
    meta["version"] = WeakEtag(group.Name + "|" + created + "|" + std::to_string(stamp.rows) + "|" +
                               std::to_string(stamp.id_sum) + "|" + stamp.updated + "|" +
                               external_id.value_or(""));
  }
  out["meta"] = std::move(meta);
  co_return out;
}

// The two layers differ: an error means the read failed, while a nullopt inside a good result
// means the group has no externalId.
Task<mysql::Result<std::optional<std::string>>> ReadExternalId(const std::string& name) {
  auto pool = co_await store::LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await external_ids::Read(**pool, external_ids::kGroup, name);
}

// Adds the member rows `rows` (of one group, or of several in the order of
// their names) to the members of their groups, taking turns.
Task<mysql::Result<void>> AddMembers(
    mysql::Rows& rows, const std::function<GroupMembers&(const std::string& group)>& add_to) {
  // Each row is moved out as it is mapped, so `rows` is used up even on failure, and the groups
  // may then be partly filled; callers drop them on an error.
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    MemberRow row;
    if (!mysql::MapRowInto(std::move(rows.rows[i]), row)) {
      co_return mysql::Error::Local("a member row could not be read");
    }
    add_to(row.Group_name).Add(std::move(row));
    if ((i + 1) % kTurnEvery == 0) co_await TakeTurn();
  }
  rows.rows.clear();
  co_return mysql::Result<void>();
}

// The member rows of `groups`, by each group's name as its row has it; a
// group without members has no entry.
Task<mysql::Result<std::map<std::string, GroupMembers>>> MembersOf(
    const std::vector<GroupRow>& groups) {
  std::map<std::string, GroupMembers> out;
  if (groups.empty()) co_return out;
  std::vector<std::string> names;
  for (const GroupRow& group : groups) names.push_back(group.Name);
  auto read = co_await store::roles::MemberRowsOfGroups(names);
  if (!read) co_return read.Err();
  // Named: GCC destroys a temporary argument of a co_await twice.
  const std::function<GroupMembers&(const std::string&)> by_group =
      [&](const std::string& group) -> GroupMembers& { return out[group]; };
  auto added = co_await AddMembers(*read, by_group);
  if (!added) co_return added.Err();
  co_return out;
}

}  // namespace

// Every row counts in the stamp, but an account id is added only when it differs from the one
// before it, so rows of one account must arrive next to each other. Rows for a, a, b give a stamp
// of 3 rows and the ids a, b. The id is moved last, after the other fields are read.
void GroupMembers::Add(MemberRow&& row) {
  ++stamp.rows;
  stamp.id_sum += row.Id;
  if (row.Update_time && *row.Update_time > stamp.updated) stamp.updated = *row.Update_time;
  if (ids.empty() || ids.back() != row.Account_id) ids.push_back(std::move(row.Account_id));
}

const scim::ColumnMap& GroupColumns() {
  // Built on the first call and shared afterwards. An `externalId eq` term needs no column here,
  // since FilterWhere resolves it through its own table.
  static const scim::ColumnMap map =
      std::move(*scim::ColumnMap::Make(GroupSchema(), {{"displayName", "name"}}));
  return map;
}

// Runs the real projection on a tiny resource with one member and looks whether `members`
// survives, so the decision to read member rows follows the same rules as the reply.
bool ShowsMembers(const scim::Projection& projection) {
  const json::object probe{{"members", json::array{json::object{{"value", "x"}}}}};
  return scim::Project(probe, projection, GroupSchema()).contains("members");
}

// Callers must test `failed` before `resource`: a missing group and a failed read both leave
// `resource` empty, and only the flag tells them apart.
Task<LoadedGroup> LoadGroup(const http::Request& r, const std::string& name) {
  LoadedGroup out;
  auto group = co_await store::roles::GroupNamed(name);
  if (!group) {
    out.failed = true;
    co_return out;
  }
  if (group->empty()) co_return out;
  auto rows = co_await store::roles::MemberRowsOf(name);
  if (!rows) {
    out.failed = true;
    co_return out;
  }
  GroupMembers members;
  // The rows are all of one group, so the name is ignored.
  const std::function<GroupMembers&(const std::string&)> all =
      [&](const std::string&) -> GroupMembers& { return members; };
  auto added = co_await AddMembers(*rows, all);
  if (!added) {
    out.failed = true;
    co_return out;
  }
  auto external_id = co_await ReadExternalId(name);
  if (!external_id) {
    out.failed = true;
    co_return out;
  }
  out.resource = co_await Resource(r, group->front(), &members, *external_id);
  // Moved only now, because Resource reads these ids through the pointer; moving them earlier
  // would leave the resource without members.
  out.members = std::move(members.ids);
  co_return out;
}

Task<scim::ScimResult<LoadedGroup>> LoadGroupForChange(const http::Request& r,
                                                       const std::string& name) {
  LoadedGroup loaded = co_await LoadGroup(r, name);
  if (loaded.failed) co_return StoreFailure("the role could not be read");
  if (!loaded.resource) co_return NotFound("Group", name);
  // The version is present because LoadGroup always passes members to Resource; without it, at()
  // would throw.
  if (auto refused =
          CheckIfMatch(r, loaded.resource->at("meta").at("version").as_string().c_str())) {
    co_return *refused;
  }
  co_return loaded;
}

// The schema list must be checked before the loop below, which sets `schemas` to null along with
// `id` and `meta`.
scim::ScimResult<json::object> CheckedGroup(json::object body) {
  if (!HasSchema(body, kGroupUrn)) {
    return scim::BadRequest(scim::kInvalidSyntax, "schemas must list " + std::string(kGroupUrn));
  }
  for (std::string_view key : {"id", "meta", "schemas"}) {
    if (json::value* v = scim::FindMember(body, key)) *v = nullptr;
  }
  json::object out;
  // A replace without a path, applied to an empty object, sends the body through the same engine
  // and schema as a PATCH.
  std::vector<scim::PatchOperation> ops{
      {scim::PatchKind::kReplace, std::nullopt, json::value(std::move(body))}};
  if (auto applied = scim::Apply(out, ops, GroupSchema()); !applied) return applied.Err();
  return out;
}

// Gives one resource per row, in the order of `groups`; an error in either read fails the whole
// list.
Task<mysql::Result<std::vector<json::object>>> GroupResources(const http::Request& r,
                                                              const std::vector<GroupRow>& groups,
                                                              bool with_members) {
  std::vector<json::object> out;
  std::map<std::string, GroupMembers> members_of;
  if (with_members) {
    auto read = co_await MembersOf(groups);
    if (!read) co_return read.Err();
    members_of = std::move(*read);
  }
  std::vector<std::string> names;
  for (const GroupRow& group : groups) names.push_back(group.Name);
  auto external = co_await external_ids::OfIds(external_ids::kGroup, names);
  if (!external) co_return external.Err();
  // Stands in for groups that have no entry in the map, so they get a version with 0 rows and a
  // sum of 0. A null pointer would leave the version out.
  static const GroupMembers kNone;
  for (const GroupRow& group : groups) {
    const GroupMembers* members = nullptr;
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

}  // namespace zandrel::scim::service
