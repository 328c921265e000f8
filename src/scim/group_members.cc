#include "scim/group_members.h"

#include <algorithm>
#include <utility>

#include "function/user.h"
#include "log/console.h"
#include "roles/membership.h"
#include "roles/unit.h"
#include "scim/checks.h"
#include "scim/external_ids.h"
#include "scim/request.h"
#include "store/roles.h"

namespace zandrel::scim::service {
namespace {

namespace json = boost::json;
using roles::MemberChange;
using scim::ScimResult;

// 400 for an account id that cannot be one: a new member's value.
std::optional<scim::Error> CheckMember(const std::string& id) {
  return CheckName("members.value", id, kAccountIdChars);
}

// 400 for a member that names no account.
scim::Error MissingMember(const std::string& id) {
  return scim::BadRequest(scim::kInvalidValue,
                          "members: no account has the id \"" + log::Printable(id) + "\"");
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
    auto found = co_await store::roles::LockAccount(tx, id);
    if (!found) co_return false;
    if (!*found) {
      outcome.missing = id;
      co_return false;
    }
  }
  co_return true;
}

// The accounts that `steps` make members, in order.
std::vector<std::string> Joining(const std::vector<MemberChange>& steps) {
  std::vector<std::string> out;
  for (const MemberChange& step : steps) {
    if (step.operation_type == "0") out.push_back(step.accid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The creation of a role that must be new, with its externalId, as one unit.
// The insert of its `group` row decides, under the table's unique key: of
// two units that create one name, the later waits until the earlier commits
// (then its insert fails: `taken`) or rolls back (then it goes on). A taken
// name runs no member change.
Task<bool> CreateNew(roles::UnitTx& tx, const std::string& name,
                     const std::vector<std::string>& joining,
                     const std::optional<std::string>& external_id, UnitOutcome& outcome) {
  outcome = {};
  const roles::NewGroup added = co_await roles::AddGroup(tx, name);
  if (added != roles::NewGroup::kAdded) {
    outcome.taken = added == roles::NewGroup::kTaken;
    co_return false;
  }
  // Also drops an externalId left by a role of this name deleted elsewhere.
  auto written = co_await external_ids::Write(tx, external_ids::kGroup, name, external_id);
  if (!written) co_return false;
  if (!co_await CheckJoining(tx, joining, outcome)) co_return false;
  const roles::AccountLookup exists = [](const std::string& accid) {
    return function::Query(accid);
  };
  std::vector<std::string> listed;
  co_return co_await roles::CreateRole(tx, name, joining, exists, listed);
}

// What one unit writes to a group: member changes, and the externalId when
// `external_id` is set (holding nullopt: none).
struct GroupWrite {
  std::vector<MemberChange> steps;
  std::optional<std::optional<std::string>> external_id;
};

Task<bool> WriteSteps(roles::UnitTx& tx, const std::string& role, const GroupWrite& change,
                      const std::vector<std::string>& joining, UnitOutcome& outcome) {
  outcome = {};
  if (change.external_id) {
    auto group = co_await store::roles::LockGroup(tx, role);
    if (!group) co_return false;
    if (!*group) {
      outcome.gone = true;
      co_return false;
    }
    auto written =
        co_await external_ids::Write(tx, external_ids::kGroup, role, *change.external_id);
    if (!written) co_return false;
  }
  if (!co_await CheckJoining(tx, joining, outcome)) co_return false;
  for (const MemberChange& step : change.steps) {
    if (!co_await roles::ChangeMember(tx, role, step)) co_return false;
  }
  co_return true;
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
Task<ScimResult<std::vector<MemberChange>>> MemberSteps(const std::vector<std::string>& before_list,
                                                        const std::set<std::string>& after) {
  std::size_t seen = 0;
  std::set<std::string> before;
  for (const std::string& b : before_list) {
    before.insert(b);
    if (++seen % kTurnEvery == 0) co_await TakeTurn();
  }
  std::vector<MemberChange> steps;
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

// The deletion of a role with its externalId.
Task<bool> RemoveGroup(roles::UnitTx& tx, const std::string& role) {
  if (!co_await roles::RemoveRole(tx, role)) co_return false;
  auto erased = co_await external_ids::Erase(tx, external_ids::kGroup, role);
  co_return erased.Ok();
}

}  // namespace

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

Task<ScimResult<void>> CreateGroupUnit(const std::string& name,
                                       const std::set<std::string>& members,
                                       const std::optional<std::string>& external_id) {
  std::vector<MemberChange> steps;
  for (const std::string& m : members) {
    if (auto refused = CheckMember(m)) co_return *refused;
    steps.push_back({m, "0"});
    if (steps.size() % kTurnEvery == 0) co_await TakeTurn();
  }
  const std::vector<std::string> joining = Joining(steps);
  UnitOutcome outcome;
  const bool ok = co_await roles::RunUnit(
      [&](roles::UnitTx& tx) { return CreateNew(tx, name, joining, external_id, outcome); });
  if (outcome.taken) co_return ScimError(409, "uniqueness", "displayName is taken");
  if (outcome.missing) co_return MissingMember(*outcome.missing);
  if (!ok) co_return StoreFailure("the role could not be created; nothing was changed");
  co_return ScimResult<void>();
}

Task<ScimResult<Wanted>> WantedOf(const json::object& resource) {
  auto external_id = external_ids::Of(resource);
  if (!external_id) co_return external_id.Err();
  auto members = co_await MemberValues(resource);
  if (!members) co_return members.Err();
  co_return Wanted{std::move(*members), std::move(*external_id)};
}

Task<ScimResult<void>> StoreWanted(const std::string& name, const std::vector<std::string>& before,
                                   const ScimResult<Wanted>& wanted) {
  if (!wanted) co_return wanted.Err();
  auto steps = co_await MemberSteps(before, wanted->members);
  if (!steps) co_return steps.Err();
  // A named value: GCC destroys a braced temporary of a co_await twice.
  const GroupWrite change{std::move(*steps), wanted->external_id};
  co_return co_await RunWrite(name, change);
}

std::optional<DirectChanges> DirectChangesOf(const std::vector<scim::PatchOperation>& ops) {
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

Task<ScimResult<void>> StoreDirect(const std::string& name, const DirectChanges& changes) {
  auto group = co_await store::roles::GroupNamed(name);
  if (!group) co_return StoreFailure("the role could not be read");
  if (group->empty()) co_return NotFound("Group", name);
  std::vector<MemberChange> steps;
  for (const std::string& id : changes.add) {
    if (auto refused = CheckMember(id)) co_return *refused;
    steps.push_back({id, "0"});
  }
  for (const std::string& id : changes.remove_picked) {
    auto member = co_await store::roles::IsMember(id, name);
    if (!member) co_return StoreFailure("the members could not be read");
    if (!*member) co_return scim::BadRequest(scim::kNoTarget, "the filter picks no member");
    steps.push_back({id, "1"});
  }
  for (const std::string& id : changes.remove_listed) steps.push_back({id, "1"});
  const GroupWrite change{std::move(steps), std::nullopt};
  co_return co_await RunWrite(name, change);
}

Task<bool> DeleteGroupUnit(const std::string& name) {
  co_return co_await roles::RunUnit([&](roles::UnitTx& tx) { return RemoveGroup(tx, name); });
}

}  // namespace zandrel::scim::service
