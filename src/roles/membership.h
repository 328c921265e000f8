#pragma once
// The membership rules both surfaces follow (the platform's role routes and
// the SCIM groups). A role is a row of `group`; its members are the accounts
// with a `user` row carrying its name in group_name. An account in no role
// has one blank row. Joining a role leaves the account exactly one row of it
// and its other rows as they are; leaving it deletes the account's rows of
// the role, but an account is never removed: its last row is kept, blank.
//
// Each step below runs inside a unit (unit.h), again after a conflict, so
// each starts from nothing; true when every statement succeeded. The lines
// they print are the agent's console lines of the role routes.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.h"
#include "roles/unit.h"

namespace zandrel::roles {

// Empty or ASCII white space only (space, \t, \n, \v, \f, \r); other white
// space, such as U+00A0 or U+3000, is text like any other. The one rule of
// blankness for role names and for group_name: a blank group_name (or NULL)
// means "in no role", so a blank role name names no role.
bool BlankText(std::string_view text);

// One account's membership change as a request states it: operation type
// "0" makes the account a member, any other ends its membership.
struct MemberChange {
  std::string accid;
  std::string operation_type;
};

// Whether an account has a row, read through the pool (committed rows
// only). The surface that creates a role gives its own account lookup.
using AccountLookup = std::function<Task<bool>(const std::string& accid)>;

// Creation of `role` with the accounts `accids`: the `group` row (one that
// exists already is fine), then each account joins; an account without rows
// gets a fresh row of the role. `listed` is the accounts handled, in order.
Task<bool> CreateRole(UnitTx& tx, const std::string& role, const std::vector<std::string>& accids,
                      const AccountLookup& exists, std::vector<std::string>& listed);

// One member change of `role`. A join creates the role's `group` row when it
// has none, and a fresh row for an account that has none; a removal never
// creates the role.
Task<bool> ChangeMember(UnitTx& tx, const std::string& role, const MemberChange& change);

// Deletion of `role`: its `group` row, and every member's membership.
Task<bool> RemoveRole(UnitTx& tx, const std::string& role);

// Inserts the `group` row of a role that must be new. kTaken when the table
// holds the name already (its unique key compares by the column's
// collation); the insert waits for a unit that inserted the same name and
// has not finished. kFailed for any other error (printing
// "向group插入报错 <error>").
enum class NewGroup { kAdded, kTaken, kFailed };
Task<NewGroup> AddGroup(UnitTx& tx, const std::string& role);

}  // namespace zandrel::roles
