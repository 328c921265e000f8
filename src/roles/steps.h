#pragma once
// The steps of the role units, each run by roles::RunUnit inside the unit's
// transaction (again after a conflict, so each starts from nothing). Shared
// by the role routes and the SCIM groups. True when every step succeeded.
#include <string>

#include "function/role.h"
#include "roles/unit.h"

namespace zandrel::roles {

// Creation of `role` with its accounts; `entry` lists the accounts handled.
Task<bool> CreateRole(UnitTx& tx, const function::SingleRoleRec& role,
                      function::SingleResponse& entry);

// One member change: operation type "0" makes the account a member of
// `role`, any other ends its membership.
Task<bool> ChangeMember(UnitTx& tx, const std::string& role, const function::Account_id& account);

// Deletion of `role`: its `group` row, and every member's membership.
Task<bool> RemoveRole(UnitTx& tx, const std::string& role);

}  // namespace zandrel::roles
