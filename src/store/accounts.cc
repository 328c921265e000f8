/*
 * Builds the SQL for the `user` table and runs it, on a given transaction or on the pool. Fixed
 * statement texts are built on first use and kept; the functions below bind values in placeholder
 * order, execute, and hand a failure back as the Result's error. A creation takes CreationLocks
 * first and inserts on the same transaction, so that the locks cover the insert. For lists, Ids
 * gives the positions, Matching and Count apply a filter to them, and RowsOfIds loads the full
 * rows behind a set of ids.
 */
#include "store/accounts.h"

#include <utility>

#include "store/audit.h"

namespace zandrel::store::accounts {
namespace {

// Every column of the rows that follow.
const std::string& SelectRowsSql() {
  // The trailing blank matters: callers append "where ..." directly.
  static const std::string sql = "select " + mysql::ColumnList<User>() + " from `user` ";
  return sql;
}
// The rows of one exact id (see the header), lowest id first.
const std::string& SelectExactSql() {
  static const std::string sql =
      SelectRowsSql() + "where account_id=? and binary account_id=? order by id";
  return sql;
}
const std::string& LockExactSql() {
  static const std::string sql = SelectExactSql() + " for update";
  return sql;
}
const std::string& UpdateProfileSql() {
  // UpdateSql's text ends in its condition on account_id, so the byte comparison can be appended;
  // it adds one placeholder, which UpdateProfile fills last.
  static const std::string sql =
      mysql::UpdateSql<Profile>("`user`", "account_id") + " and binary account_id=?";
  return sql;
}
// Compares by collation only, so deleting "ann" also deletes the rows of "Ann"; kEraseSql removes
// just the rows whose bytes match.
constexpr const char* kDeleteSql = "delete from user where account_id=?";
constexpr const char* kEraseSql = "delete from `user` where account_id=? and binary account_id=?";
constexpr const char* kTakenSql = "select account_id from `user` where account_id=? for update";
// The condition leaves out rows without an id, as count(distinct) in Count does, and gives
// Matching's " and ..." a where clause to extend.
constexpr const char* kIdsSelect =
    "select distinct account_id from `user` where account_id is not null";

// The named lock of one account's creation: the identifier as the column
// `user.account_id` compares it (its collation, trailing blanks ignored),
// hashed to a name of fixed length.
constexpr std::string_view kCreationLock =
    "get_lock(concat('zandrel.user.',md5(weight_string(rtrim(?) collate utf8mb4_general_ci))),"
    "@@innodb_lock_wait_timeout)";

// "select <lock>,<lock>,..." for `n` locks, 1 to kAuditBatchRows: the text
// for fewer is a prefix of the text for a full batch.
std::string_view CreationLocksSql(std::size_t n) {
  static const std::string full = [] {
    std::string out = "select ";
    for (std::size_t i = 0; i < audit::kAuditBatchRows; ++i) {
      if (i > 0) out += ',';
      out += kCreationLock;
    }
    return out;
  }();
  // 7 is the length of "select "; each lock adds its text and a comma, and the last comma is cut.
  // With n = 2 that is 7 + 2 * (size + 1) - 1: two lock texts and the comma between them. The view
  // points into the static string, so it stays valid while a query is suspended.
  return std::string_view(full).substr(0, 7 + n * (kCreationLock.size() + 1) - 1);
}

}  // namespace

Task<mysql::Result<std::uint64_t>> Delete(mysql::AsyncTransaction& tx, const std::string& accid) {
  co_return co_await tx.Exec(kDeleteSql, accid);
}

Task<mysql::Result<void>> CreationLocks(mysql::AsyncTransaction& tx,
                                        const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    // Drops only neighbouring repeats, which is enough because equal ids are adjacent in the
    // batch's lock order.
    if (names.empty() || names.back() != id) names.push_back(id);
  }
  if (names.empty()) co_return mysql::Result<void>();
  std::vector<mysql::Param> params;
  for (const std::string& id : names) params.push_back(mysql::ToParam(id));
  // Set before the query, since a query that fails or times out on a later lock may already hold
  // earlier ones.
  tx.ReleaseNamedLocksAtEnd();
  auto taken = co_await tx.Query(CreationLocksSql(names.size()), mysql::ParamList(params));
  if (!taken) co_return taken.Err();
  const mysql::Row* row = taken->rows.empty() ? nullptr : &taken->rows.front();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // get_lock gives 1 when taken, 0 on timeout and NULL on error, so anything but "1" in any
    // column fails the whole call.
    if (row == nullptr || i >= row->Size() || row->At(i) != std::optional<std::string>("1")) {
      co_return mysql::Error::Local("an account's creation lock was not free within the lock wait");
    }
  }
  co_return mysql::Result<void>();
}

Task<mysql::Result<std::vector<User>>> Rows(const std::string& id) {
  co_return co_await QueryRows<User>(SelectExactSql(), id, id);
}

Task<mysql::Result<std::vector<User>>> Rows(mysql::AsyncTransaction& tx, const std::string& id,
                                            bool lock) {
  auto rows = co_await tx.Query(lock ? LockExactSql() : SelectExactSql(), id, id);
  if (!rows) co_return rows.Err();
  co_return mysql::MapRows<User>(std::move(*rows));
}

Task<mysql::Result<std::optional<std::string>>> TakenBy(mysql::AsyncTransaction& tx,
                                                        const std::string& id) {
  auto taken = co_await tx.Query(kTakenSql, id);
  if (!taken) co_return taken.Err();
  if (taken->rows.empty()) co_return std::optional<std::string>();
  // The id is returned as stored, so the caller can tell an exact match from one that differs only
  // in case or trailing blanks.
  co_return std::optional<std::string>(taken->rows.front().At(0).value_or(""));
}

Task<mysql::Result<std::uint64_t>> Insert(mysql::AsyncTransaction& tx, const Profile& profile,
                                          const std::optional<std::string>& password_sha512,
                                          TextColumn column, const std::string& text) {
  // The values follow the column list: Profile's 11 fields, the hash, then `text`, 13 placeholders
  // in all. `column` must be neither a Profile column nor password_sha512, because the server
  // refuses a column named twice.
  constexpr std::string_view kPassword = record::ColumnOf<User>(&User::Password_sha512);
  const std::string sql =
      "insert into `user`(" + mysql::InsertColumnList<Profile>() + "," + std::string(kPassword) +
      "," + std::string(record::ColumnOf(column)) + ") values (" +
      pages::Placeholders(std::tuple_size_v<decltype(Profile::Fields())> + 2) + ")";
  auto params = mysql::ColumnParams(profile);
  if (!params) co_return params.Err();
  params->push_back(mysql::ToParam(password_sha512));
  params->push_back(mysql::ToParam(text));
  co_return co_await tx.Exec(sql, *params);
}

Task<mysql::Result<std::uint64_t>> UpdateProfile(mysql::AsyncTransaction& tx,
                                                 const Profile& profile) {
  auto params = mysql::UpdateParams(profile, "account_id");
  if (!params) co_return params.Err();
  // The id is bound a second time, for the byte comparison that UpdateProfileSql appends.
  params->push_back(mysql::ToParam(profile.Account_id));
  co_return co_await tx.Exec(UpdateProfileSql(), *params);
}

Task<mysql::Result<std::uint64_t>> SetText(mysql::AsyncTransaction& tx, const std::string& id,
                                           TextColumn column, const std::string& text) {
  // Only the column's name, taken from User's description, goes into the text; the values are
  // bound.
  const std::string sql = "update `user` set " + std::string(record::ColumnOf(column)) +
                          "=? where account_id=? and binary account_id=?";
  co_return co_await tx.Exec(sql, text, id, id);
}

Task<mysql::Result<std::uint64_t>> Erase(mysql::AsyncTransaction& tx, const std::string& id) {
  co_return co_await tx.Exec(kEraseSql, id, id);
}

const pages::List& Ids() {
  static const pages::List list{kIdsSelect, "account_id"};
  return list;
}

std::string Matching(const std::string& conditions) {
  return conditions.empty()
             ? std::string()
             : " and account_id in (select account_id from `user` where " + conditions + ")";
}

// The null test makes the condition false rather than NULL for a row without an address, so it can
// also be negated.
std::string EmailIsSql() { return "email is not null and email = ?"; }

std::string ActiveIsSql(TextColumn column, bool active) {
  const std::string name(record::ColumnOf(column));
  // The two forms are exact opposites for a non-null parameter. If the inactive text is "off", a
  // NULL column and "OFF" both read as active, and only "off" reads as inactive.
  return active ? "(" + name + " is null or binary " + name + " <> ?)"
                : "(" + name + " is not null and binary " + name + " = ?)";
}

pages::Statement Count(const pages::Where& where) {
  return {"select count(distinct account_id) from `user` where 1" + Matching(where.sql),
          where.params};
}

Task<mysql::Result<std::vector<User>>> RowsOfIds(const std::vector<std::string>& ids,
                                                 const pages::Where& where) {
  // `ids` must not be empty, as "in ()" is not valid SQL.
  const std::string in = "account_id in (" + pages::Placeholders(ids.size()) + ")";
  std::string sql = SelectRowsSql() + "where " + in;
  std::vector<mysql::Param> params;
  for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
  if (!where.sql.empty()) {
    // Every row of an account one of whose rows meets them, so that its
    // groups are whole; not the rows of another account of the same ids.
    sql += " and binary account_id in (select binary account_id from `user` where " + in +
           where.And() + ")";
    // The ids are bound again for the subquery, ahead of the filter's values: two ids and a filter
    // with one parameter make 2 + 2 + 1 = 5.
    for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
    params.insert(params.end(), where.params.begin(), where.params.end());
  }
  // Ids equal under the collation tie here and are then ordered by row id, so rows of "ann" and
  // "Ann" can interleave; a caller has to group them by exact id.
  sql += " order by account_id, id";
  auto read = co_await pages::Query(sql, params);
  if (!read) co_return read.Err();
  co_return mysql::MapRows<User>(std::move(*read));
}

}  // namespace zandrel::store::accounts
