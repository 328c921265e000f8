#pragma once
// Roles: rows of `group`, whose members are the accounts with a `user` row
// carrying the role's name in group_name (an account in no role has one blank
// row: group_name NULL, empty or ASCII white space only). Joining a role
// leaves the account one row of it, and its other rows as they are; a blank
// role name names no role and is refused. The two queries, and the three
// write operations, each of whose units (a role, or one account's membership
// change) runs in a transaction of its own. A unit that the server fails
// with a conflict (deadlock or certification conflict 1213, lock wait timeout
// 1205) at a statement or at its commit runs once more from its start, in a
// new transaction, before it is reported failed. Every route here runs behind
// the token check; every reply has status 200; no role operation writes
// audit rows.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/http/types.h"
#include "platform/record.h"

namespace zandrel::function {

// One member account in a reply.
struct Account_id22 {
  std::string Accid;
  static constexpr auto Fields() {
    return std::tuple{record::F("Accid", "accid", "account_id", &Account_id22::Accid)};
  }
};

// A role as the platform sees it, made from its `group` row
// (store::roles::GroupRow) and its members. Absent texts are written null,
// so the queries pass every role through empty2nil_role first.
struct Role {
  std::optional<std::string> Role_id, Create_date, Role_desc;
  std::vector<Account_id22> Accounts;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Role_id", "role_id", "", &Role::Role_id),
                      F("Create_date", "create_date", "", &Role::Create_date),
                      F("Role_desc", "role_desc", "", &Role::Role_desc),
                      F("Accounts", "accounts", "", &Role::Accounts)};
  }
};

struct SingleRoleSendMsgFmt {
  function::Role Role;
  static constexpr auto Fields() {
    return std::tuple{record::F("Role", "role", "", &SingleRoleSendMsgFmt::Role)};
  }
};

struct MutiRoleSendMsgFmt {
  std::vector<function::Role> Role;
  static constexpr auto Fields() {
    return std::tuple{record::F("Role", "roles", "", &MutiRoleSendMsgFmt::Role)};
  }
};

// ---- Requests of creation, member change and deletion.

struct Account_id {
  std::string Accid;
  std::string Operation_type;  // "0": join the role; anything else: leave it
  static constexpr auto Fields() {
    return std::tuple{
        record::F("Accid", "accid", "", &Account_id::Accid),
        record::F("Operation_type", "operation type", "", &Account_id::Operation_type)};
  }
};

struct SingleRoleRec {
  std::string Role_id;
  std::vector<Account_id> Accounts;
  static constexpr auto Fields() {
    return std::tuple{record::F("Role_id", "role_id", "", &SingleRoleRec::Role_id),
                      record::F("Accounts", "accounts", "", &SingleRoleRec::Accounts)};
  }
};

struct RoleRecMsg {
  std::vector<SingleRoleRec> Roles;
  static constexpr auto Fields() {
    return std::tuple{record::F("Roles", "roles", "", &RoleRecMsg::Roles)};
  }
};

// ---- Reply of creation: one entry per role of the request.

struct SingleResponse {
  std::string Code_number;  // "1309" committed, "1310" failed and rolled back
  std::string Role_id;
  std::vector<Account_id22> Accounts;
  static constexpr auto Fields() {
    using record::F;
    return std::tuple{F("Code_number", "code_number", "", &SingleResponse::Code_number),
                      F("Role_id", "role_id", "", &SingleResponse::Role_id),
                      F("Accounts", "accounts", "", &SingleResponse::Accounts)};
  }
};

struct RoleResponseMsg {
  std::vector<SingleResponse> Return;
  static constexpr auto Fields() {
    return std::tuple{record::F("Return", "return", "", &RoleResponseMsg::Return)};
  }
};

// ---- Reply of member change and deletion.

// Names an account (member change) or a role (deletion).
struct sinRoleId {
  std::string Role_id;
  static constexpr auto Fields() {
    return std::tuple{record::F("Role_id", "role_id", "", &sinRoleId::Role_id)};
  }
};

struct SinDeleteRet {
  std::string Code_number;
  std::vector<sinRoleId> Roles;
  static constexpr auto Fields() {
    return std::tuple{record::F("Code_number", "code_number", "", &SinDeleteRet::Code_number),
                      record::F("Roles", "roles", "", &SinDeleteRet::Roles)};
  }
};

struct DeleteRet {
  std::vector<SinDeleteRet> Return;
  static constexpr auto Fields() {
    return std::tuple{record::F("Return", "return", "", &DeleteRet::Return)};
  }
};

// The role with every absent text made present and empty.
Role empty2nil_role(Role u);

// GET /api/rest/aaaa/v1/security/roles/{id}
Task<void> QuerySingleRole(http::ResponseWriter& w, http::Request& r);
// GET /api/rest/aaaa/v1/security/roles
Task<void> QueryMutiRole(http::ResponseWriter& w, http::Request& r);
// POST /api/rest/aaaa/v1/security/roles
Task<void> InsertRole(http::ResponseWriter& w, http::Request& r);
// PUT /api/rest/aaaa/v1/security/roles
Task<void> UpdateRole(http::ResponseWriter& w, http::Request& r);
// DELETE /api/rest/aaaa/v1/security/roles
Task<void> DeleteRole(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function
