#pragma once
// The writes of SCIM groups, each one role unit (roles/unit.h) in which
// nothing is written when it fails: a creation with its members, the member
// changes of a PUT or PATCH (the fewest: only the accounts that join or
// leave) with the externalId, and a deletion. For the group files of the
// SCIM service.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/task.h"
#include "scim/engine/error.h"
#include "scim/engine/patch.h"

namespace zandrel::scim::service {

// The member values of a checked resource; invalidValue for a blank one.
Task<scim::ScimResult<std::set<std::string>>> MemberValues(const boost::json::object& resource);

// Creates the role `name`, which must be new, with `members` and its
// externalId: 400 for a member value that cannot be an account id or names
// no account, 409 when the name is taken, 500 when the unit failed.
Task<scim::ScimResult<void>> CreateGroupUnit(const std::string& name,
                                             const std::set<std::string>& members,
                                             const std::optional<std::string>& external_id);

// The members and the externalId a PUT or PATCH stores.
struct Wanted {
  std::set<std::string> members;
  std::optional<std::string> external_id;
};
Task<scim::ScimResult<Wanted>> WantedOf(const boost::json::object& resource);

// Stores `wanted` in group `name` whose members were `before`: the member
// changes and the externalId, in one unit. 400 for a joining account without
// rows, 404 for a group deleted before its externalId is written, 500 when
// the unit failed.
Task<scim::ScimResult<void>> StoreWanted(const std::string& name,
                                         const std::vector<std::string>& before,
                                         const scim::ScimResult<Wanted>& wanted);

// The member changes of PATCH operations that name their accounts: add on
// "members" (or without a path, a value with members only), remove on
// `members[value eq "x"]`, and remove on "members" with the values to
// remove. nullopt for any other operation, or an account named twice: those
// take the general way (the engine's Apply on the whole group).
struct DirectChanges {
  std::vector<std::string> add, remove_picked, remove_listed;
};
std::optional<DirectChanges> DirectChangesOf(const std::vector<scim::PatchOperation>& ops);

// The direct changes as one unit, without reading the members: a join of an
// account that is a member, and a removal of one that is not, write nothing.
// 404 for no group; a picked account that is no member is noTarget, as Apply
// has it.
Task<scim::ScimResult<void>> StoreDirect(const std::string& name, const DirectChanges& changes);

// Deletes the role `name` with its externalId as one unit; true when it
// committed.
Task<bool> DeleteGroupUnit(const std::string& name);

}  // namespace zandrel::scim::service
