#pragma once
// The statements of roles: the table `group` (one row per role) and the
// membership that `user` rows carry in group_name. Every SQL text of a role
// or of a membership is here; the rules that decide which statement runs
// are roles/membership.h's.
//
// Two kinds of call. Those taking a Tx run inside a role unit's transaction
// (roles/unit.h), on its connection, and see the unit's own writes; the
// locking reads among them see the rows as last committed. The others run
// on a connection of the calling thread's pool (store/db.h) and see only
// committed rows. Every call is a coroutine of the I/O thread; none prints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/mysql/async_pool.h"
#include "platform/record.h"
#include "platform/task.h"
#include "store/accounts.h"

namespace zandrel::store::roles {

// A row of `group`, one per role: the role's name (unique by the column's
// collation, so names that differ only in letter case or trailing blanks are
// one name to the table) and when it was made. Reads may select some columns
// only; the sizes are those of db/schema.sql.
struct GroupRow {
  std::int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Description, Create_time;
  static constexpr auto Fields() {
    using record::F;
    using G = GroupRow;
    return std::tuple{F("Id", "", "id", &G::Id, record::kGenerated),
                      F("Name", "", "name", &G::Name).Chars(128),
                      F("Description", "", "description", &G::Description).Chars(1024),
                      F("Create_time", "", "create_time", &G::Create_time)};
  }
};

// A member's row of `user` as a group's reads list it: the role it carries
// (as the `group` row names it, in a read of several groups), the account,
// and the row's id and last update, from which a group's version is made.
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

// The transaction a unit's statements run in. The role unit implements it
// (roles::UnitTx) so that it sees the result of every statement and can tell
// a conflict the server reported.
class Tx : public mysql::AsyncSqlForms<Tx> {
 public:
  virtual Task<mysql::Result<mysql::Rows>> Query(std::string_view sql, mysql::ParamList params) = 0;
  virtual Task<mysql::Result<mysql::Row>> QueryRow(std::string_view sql,
                                                   mysql::ParamList params) = 0;
  virtual Task<mysql::Result<std::uint64_t>> Exec(std::string_view sql,
                                                  mysql::ParamList params) = 0;
  using AsyncSqlForms::Exec;
  using AsyncSqlForms::Query;
  using AsyncSqlForms::QueryRow;

 protected:
  ~Tx() = default;
};

// ---- `group` rows, inside a unit.

// Inserts the role's `group` row; fails with the server's duplicate key
// error (Error::DuplicateKey) when the table holds the name already. The insert
// waits for a unit that inserted the same name and has not finished.
Task<mysql::Result<std::uint64_t>> InsertGroup(Tx& tx, const std::string& role);

// Deletes the role's `group` row; the rows deleted.
Task<mysql::Result<std::uint64_t>> DeleteGroupRow(Tx& tx, const std::string& role);

// Whether the group whose name is `name` exactly has its row, read and
// locked in share mode until the unit ends: one deleted meanwhile is seen,
// and none can be deleted between the check and a write that follows.
Task<mysql::Result<bool>> LockGroup(Tx& tx, const std::string& name);

// ---- Membership rows of `user`, inside a unit.

// The account's rows, read and locked: a unit that changed them and has not
// committed yet is waited for.
Task<mysql::Result<std::vector<accounts::User>>> LockAccountRows(Tx& tx, const std::string& accid);

// Whether an account has a row with `accid` exactly, read and locked for
// update (as a join locks the account's rows next: two units that add one
// account while both held a shared lock would each wait for the other).
Task<mysql::Result<bool>> LockAccount(Tx& tx, const std::string& accid);

// The ids of the account's rows of `role`, read and locked.
Task<mysql::Result<std::vector<std::string>>> LockRoleRows(Tx& tx, const std::string& accid,
                                                           const std::string& role);

// The number of the account's rows, whatever their role, read and locked
// like the role's rows: a plain read in the unit's transaction would see the
// snapshot its first plain read opened.
Task<mysql::Result<std::int64_t>> CountLockedRows(Tx& tx, const std::string& accid);

// A new row of `accid` holding only its account_id and the role.
Task<mysql::Result<std::uint64_t>> InsertFresh(Tx& tx, const std::string& accid,
                                               const std::string& role);

// Gives the row `id` the role, only while its group_name still holds
// `was`; the rows changed (0: the row changed since it was read).
Task<mysql::Result<std::uint64_t>> FillBlank(Tx& tx, const std::string& role, std::int64_t id,
                                             const std::optional<std::string>& was);

// Inserts a copy of `row` under `role`: every column but the generated id.
Task<mysql::Result<std::uint64_t>> CopyUnder(Tx& tx, const accounts::User& row,
                                             const std::string& role);

// Deletes the account's rows of `role`.
Task<mysql::Result<std::uint64_t>> DeleteRoleRows(Tx& tx, const std::string& accid,
                                                  const std::string& role);

// Deletes the account's rows of `role` but the row `kept`.
Task<mysql::Result<std::uint64_t>> DeleteOtherRoleRows(Tx& tx, const std::string& accid,
                                                       const std::string& role,
                                                       const std::string& kept);

// Makes the row `id` carry no role (group_name '').
Task<mysql::Result<std::uint64_t>> ClearRow(Tx& tx, const std::string& id);

// ---- Committed rows, through the pool.

// The number of `user` rows of `accid`, whatever their role.
Task<mysql::Result<std::int64_t>> CountAccountRows(const std::string& accid);

// Whether `accid` has a row of `role`.
Task<mysql::Result<bool>> IsMember(const std::string& accid, const std::string& role);

// The account_id of every `user` row carrying `role` (compared by the
// column's collation), in the database's order.
Task<mysql::Result<std::vector<std::string>>> MemberIds(const std::string& role);

// The name of every role, in the database's order.
Task<mysql::Result<std::vector<std::string>>> GroupNames();

// The `group` row of `name`, compared by the column's collation: its name,
// description and creation time. No row is the error IsNoRows().
Task<mysql::Result<GroupRow>> GroupOf(const std::string& name);

// The `group` row whose name is `name` exactly (the collation alone also
// takes names that differ in letter case or trailing blanks), with its name
// and creation time; none or one.
Task<mysql::Result<std::vector<GroupRow>>> GroupNamed(const std::string& name);

// The member rows of the group named `name` exactly as its row has it, in
// the order of account_id, to be mapped into MemberRow; rows without an
// account are left out.
Task<mysql::Result<mysql::Rows>> MemberRowsOf(const std::string& name);

// The member rows of the groups `names` (their rows' names), in the order of
// the group's name and then account_id, each naming its group as the group
// row has it; to be mapped into MemberRow. `names` is not empty.
Task<mysql::Result<mysql::Rows>> MemberRowsOfGroups(const std::vector<std::string>& names);

// ---- The group lists: pages and chunks of `group` in the order of its
// unique key, and their totals.

// The key the lists order by and read on from.
inline constexpr std::string_view kListKey = "name";
// The select of a list's groups (name and creation time, into GroupRow),
// ending in a condition, for more conditions to follow.
std::string ListSelect();
// The count of the groups under `conditions` (empty: all of them).
std::string ListCount(const std::string& conditions);

}  // namespace zandrel::store::roles
