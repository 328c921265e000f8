/*
 * Runs the statements that create and delete roles, move accounts in and out of them, and read
 * both back. Calls that take a Tx share the unit's connection, and their locking reads come before
 * the writes that rely on them, so the rows stay put until the unit ends. The other calls take a
 * connection of the thread's pool and lock nothing. Names and ids are compared by the column's
 * collation, except where a "binary" condition also asks for the same bytes. Errors of the
 * database are handed back to the caller unchanged.
 */
#include "store/roles.h"

#include <utility>

#include "platform/mysql/row_mapper.h"
#include "store/db.h"

namespace zandrel::store::roles {
namespace {

using accounts::User;

// Compares as MemberRowsOf does, and names each row's group as the group
// row has it.
constexpr const char* kMemberRowsOfGroups =
    "select g.name as group_name,u.account_id,u.id,u.update_time from `group` g join `user` u "
    "on u.group_name=g.name where g.name in (";
// Ordering by group first keeps the members of one group together, so a reader can split the rows
// where group_name changes.
constexpr const char* kMemberRowsOfGroupsEnd =
    ") and u.account_id is not null order by g.name,u.account_id";
constexpr const char* kListSelect = "select name,create_time from `group` ";

// The copy of a row under another role: every column of the User record but
// the generated id.
const std::string& CopySql() {
  // Built on the first call and kept for the life of the process; the initialization of a static
  // local is safe across threads.
  static const std::string sql = mysql::InsertSql<User>("`user`");
  return sql;
}

}  // namespace

Task<mysql::Result<std::uint64_t>> InsertGroup(Tx& tx, const std::string& role) {
  co_return co_await tx.Exec("insert into `group`(name) values (?)", role);
}

Task<mysql::Result<std::uint64_t>> DeleteGroupRow(Tx& tx, const std::string& role) {
  co_return co_await tx.Exec("delete from `group` where name=?", role);
}

Task<mysql::Result<bool>> LockGroup(Tx& tx, const std::string& name) {
  // The first condition keeps the unique key in use; the second compares the
  // exact bytes.
  auto rows = co_await tx.Query(
      "select name from `group` where name=? and binary name=? lock in share mode", name, name);
  if (!rows) co_return rows.Err();
  co_return !rows->rows.empty();
}

// The comparison is by collation, so rows whose id differs from accid in letter case may be among
// those returned; LockAccount is the check for the exact id.
Task<mysql::Result<std::vector<User>>> LockAccountRows(Tx& tx, const std::string& accid) {
  auto rows = co_await tx.Query("select * from `user` where account_id=? for update", accid);
  if (!rows) co_return rows.Err();
  co_return mysql::MapRows<User>(std::move(*rows));
}

// One matching row answers the question, hence "limit 1"; the unrestricted read of the account's
// rows is LockAccountRows.
Task<mysql::Result<bool>> LockAccount(Tx& tx, const std::string& accid) {
  auto rows = co_await tx.Query(
      "select id from `user` where account_id=? and binary account_id=? limit 1 for update", accid,
      accid);
  if (!rows) co_return rows.Err();
  co_return !rows->rows.empty();
}

Task<mysql::Result<std::vector<std::string>>> LockRoleRows(Tx& tx, const std::string& accid,
                                                           const std::string& role) {
  auto rows = co_await tx.Query(
      "select id from `user` where account_id=? and group_name=? for update", accid, role);
  if (!rows) co_return rows.Err();
  std::vector<std::string> ids;
  ids.reserve(rows->rows.size());
  // The ids stay text, the form in which ClearRow and DeleteOtherRoleRows take them. A row is not
  // used again after its value is moved out.
  for (mysql::Row& row : rows->rows) ids.push_back(std::move(row).At(0).value_or(""));
  co_return ids;
}

Task<mysql::Result<std::int64_t>> CountLockedRows(Tx& tx, const std::string& accid) {
  auto rows = co_await tx.Query("select count(*) from `user` where account_id=? for update", accid);
  if (!rows) co_return rows.Err();
  co_return mysql::MapInt(*rows);
}

Task<mysql::Result<std::uint64_t>> InsertFresh(Tx& tx, const std::string& accid,
                                               const std::string& role) {
  co_return co_await tx.Exec("insert into `user`(account_id,group_name) values (?,?)", accid, role);
}

// "<=>" is equality that also holds between two NULLs: with was = nullopt it matches a row whose
// group_name is NULL, where "=" would match nothing. An empty string and NULL stay different, so
// `was` has to be the value as read, not a normalized blank.
Task<mysql::Result<std::uint64_t>> FillBlank(Tx& tx, const std::string& role, std::int64_t id,
                                             const std::optional<std::string>& was) {
  // By the row's id: the account's rows of other roles keep their role. The
  // guard only keeps a change nobody expects from being overwritten (the rows
  // are read locked).
  co_return co_await tx.Exec("update `user` set group_name=? where id=? and group_name<=>?", role,
                             id, was);
}

// Works on a copy, so the caller's row keeps its role and can be copied again under another one.
// The parameters come from the same User record as CopySql's column list, which keeps values and
// columns in step. If they cannot be made, the error returns before any statement runs.
Task<mysql::Result<std::uint64_t>> CopyUnder(Tx& tx, const User& row, const std::string& role) {
  User copy = row;
  copy.Group_name = role;
  auto params = mysql::ColumnParams(copy);
  if (!params) co_return params.Err();
  co_return co_await tx.Exec(CopySql(), mysql::ParamList(*params));
}

Task<mysql::Result<std::uint64_t>> DeleteRoleRows(Tx& tx, const std::string& accid,
                                                  const std::string& role) {
  co_return co_await tx.Exec("delete from `user`  where account_id=? and group_name=?", accid,
                             role);
}

// With rows 4, 7 and 9 of the role and kept "4", rows 7 and 9 go and the result is 2. If row 4 is
// the role's single row, nothing is deleted and the result is 0.
Task<mysql::Result<std::uint64_t>> DeleteOtherRoleRows(Tx& tx, const std::string& accid,
                                                       const std::string& role,
                                                       const std::string& kept) {
  co_return co_await tx.Exec("delete from `user` where account_id=? and group_name=? and id<>?",
                             accid, role, kept);
}

// The row itself stays, and with it the account's other columns. It then holds '' rather than
// NULL, which is what FillBlank has to be given as `was` to fill it again.
Task<mysql::Result<std::uint64_t>> ClearRow(Tx& tx, const std::string& id) {
  co_return co_await tx.Exec("update `user` set group_name='' where id=?", id);
}

Task<mysql::Result<std::int64_t>> CountAccountRows(const std::string& accid) {
  co_return co_await QueryInt("select count(account_id)  from `user` where account_id=?", accid);
}

// Several rows of one account under the same role count as one membership, so the test is for
// non-zero and not for 1.
Task<mysql::Result<bool>> IsMember(const std::string& accid, const std::string& role) {
  auto count = co_await QueryInt("select count(*) from `user` where account_id=? and group_name=?",
                                 accid, role);
  if (!count) co_return count.Err();
  co_return *count != 0;
}

Task<mysql::Result<std::vector<std::string>>> MemberIds(const std::string& role) {
  co_return co_await QueryStrings("select account_id from user where group_name=?", role);
}

Task<mysql::Result<std::vector<std::string>>> GroupNames() {
  co_return co_await QueryStrings("select name from `group` ");
}

// The id is not selected, so GroupRow's Id says nothing about the row here.
Task<mysql::Result<GroupRow>> GroupOf(const std::string& name) {
  co_return co_await QueryRow<GroupRow>(
      "select name,description,create_time from `group` where name=?", name);
}

Task<mysql::Result<std::vector<GroupRow>>> GroupNamed(const std::string& name) {
  co_return co_await QueryRows<GroupRow>(
      "select name,create_time from `group` where name=? and binary name=?", name, name);
}

Task<mysql::Result<mysql::Rows>> MemberRowsOf(const std::string& name) {
  co_return co_await Query(
      "select group_name,account_id,id,update_time from `user` where group_name=? and account_id "
      "is not null order by account_id",
      name);
}

// The join is an inner one: a group without members yields no row at all, and the caller has to
// notice its absence from the result. Two names give "in (?,?)"; an empty list would give "in ()",
// a syntax error.
Task<mysql::Result<mysql::Rows>> MemberRowsOfGroups(const std::vector<std::string>& names) {
  std::string sql = kMemberRowsOfGroups;
  std::vector<mysql::Param> params;
  params.reserve(names.size());
  for (const std::string& name : names) {
    // The parameters pushed so far tell whether this is the first name, so this has to run before
    // the push.
    sql += params.empty() ? "?" : ",?";
    params.push_back(mysql::ToParam(name));
  }
  sql += kMemberRowsOfGroupsEnd;
  auto pool = co_await LocalPool();
  if (!pool) co_return pool.Err();
  co_return co_await (*pool)->Query(sql, mysql::ParamList(params));
}

// "where 1" holds for every row and is there so that " and ..." can follow, as pages::Ordered
// appends it.
std::string ListSelect() { return std::string(kListSelect) + "where 1"; }

// Takes the bare conditions, as in Where::sql, and not the form with a leading " and " that
// Where::And() gives, since it writes the "where" itself.
std::string ListCount(const std::string& conditions) {
  std::string sql = "select count(*) from `group`";
  if (!conditions.empty()) sql += " where " + conditions;
  return sql;
}

}  // namespace zandrel::store::roles
