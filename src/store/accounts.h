#pragma once
// The table `user`: its record, described once, and every statement on it
// but the membership ones (store/roles). An account is every row that
// carries its account_id, one row per role it holds.
//
// The statements are built from the records' descriptions: a record that
// carries some of the table's columns (the account routes' Response, the
// ticket's Account, Profile below) is checked at compile time to name only
// columns of User, and its select list, insert and update come from its own
// fields, so a column and the value bound to it cannot drift apart.
//
// Two ways of naming an account's rows:
// - by id as the column compares it (the account routes, the ticket): its
//   collation also takes ids that differ in letter case or trailing blanks;
// - by exact id (SCIM): `account_id=? and binary account_id=?`, each taking
//   the id; the first condition keeps the account_id index in use.
//
// Every call is a coroutine on the calling thread's pool (store/db.h) or on
// the transaction it is given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/mysql/async_pool.h"
#include "platform/mysql/row_mapper.h"
#include "platform/record.h"
#include "platform/task.h"
#include "store/db.h"
#include "store/pages.h"

namespace zandrel::store::accounts {

// A whole row of `user` (all 28 columns), as the role operations read an
// account's rows and copy one with another group_name (the copy gets an id of
// its own: `id` is generated). Not carried in JSON. The sizes of the text
// columns are those of db/schema.sql; writes check values against them.
struct User {
  std::int64_t Id = 0;
  std::optional<std::string> Account_id, Name, Real_name, Sn, Gender, Email, Id_card_number,
      Description, Telephone_number, Phone, Mobile, Employee_number, Employee_type, Organize,
      Supporter_corp_name, Start_time, End_time, Password, Password_sha512;
  std::optional<std::int64_t> Change_password_flag;
  std::optional<std::string> Password_expiration, Status, User_expiration, Group_name, Profile,
      Create_time, Update_time;

  static constexpr auto Fields() {
    using record::F;
    using U = User;
    return std::tuple{
        F("Id", "", "id", &U::Id, record::kGenerated),
        F("Account_id", "", "account_id", &U::Account_id).Chars(128),
        F("Name", "", "name", &U::Name).Chars(128),
        F("Real_name", "", "real_name", &U::Real_name).Chars(128),
        F("Sn", "", "sn", &U::Sn).Chars(128),
        F("Gender", "", "gender", &U::Gender).Chars(16),
        F("Email", "", "email", &U::Email).Chars(255),
        F("Id_card_number", "", "id_card_number", &U::Id_card_number).Chars(64),
        F("Description", "", "description", &U::Description).Chars(1024),
        F("Telephone_number", "", "telephone_number", &U::Telephone_number).Chars(64),
        F("Phone", "", "phone", &U::Phone).Chars(64),
        F("Mobile", "", "mobile", &U::Mobile).Chars(64),
        F("Employee_number", "", "employee_number", &U::Employee_number).Chars(64),
        F("Employee_type", "", "employee_type", &U::Employee_type).Chars(64),
        F("Organize", "", "organize", &U::Organize).Chars(255),
        F("Supporter_corp_name", "", "supporter_corp_name", &U::Supporter_corp_name).Chars(255),
        F("Start_time", "", "start_time", &U::Start_time).Chars(64),
        F("End_time", "", "end_time", &U::End_time).Chars(64),
        F("Password", "", "password", &U::Password).Chars(255),
        F("Password_sha512", "", "password_sha512", &U::Password_sha512).Chars(255),
        F("Change_password_flag", "", "change_password_flag", &U::Change_password_flag),
        F("Password_expiration", "", "password_expiration", &U::Password_expiration),
        F("Status", "", "status", &U::Status).Chars(32),
        F("User_expiration", "", "user_expiration", &U::User_expiration),
        F("Group_name", "", "group_name", &U::Group_name).Chars(128),
        F("Profile", "", "profile", &U::Profile).Chars(1024),
        F("Create_time", "", "create_time", &U::Create_time),
        F("Update_time", "", "update_time", &U::Update_time)};
  }
};

// A text column of `user`, named by its field.
using TextColumn = std::optional<std::string> User::*;

namespace detail {
// True when every column R names is a column of User.
template <record::Described R>
constexpr bool ColumnsOfUser() {
  bool all = true;
  record::ForEachField<R>([&](const auto& f) {
    if (f.column.empty()) return;
    bool found = false;
    record::ForEachField<User>([&](const auto& u) { found = found || u.column == f.column; });
    all = all && found;
  });
  return all;
}
}  // namespace detail

// A record that carries columns of `user`: all of them (User) or some.
template <class R>
concept Columns = record::ValidDescription<R> && detail::ColumnsOfUser<R>();

// What a SCIM write sets on every row of an account: the account's id and
// the columns its attributes store (nullopt: NULL).
struct Profile {
  std::string Account_id;
  std::optional<std::string> Name, Real_name, Sn, Email, Telephone_number, Phone, Mobile,
      Employee_number, Employee_type, Organize;

  static constexpr auto Fields() {
    using record::F;
    using P = Profile;
    return std::tuple{F("Account_id", "", "account_id", &P::Account_id),
                      F("Name", "", "name", &P::Name),
                      F("Real_name", "", "real_name", &P::Real_name),
                      F("Sn", "", "sn", &P::Sn),
                      F("Email", "", "email", &P::Email),
                      F("Telephone_number", "", "telephone_number", &P::Telephone_number),
                      F("Phone", "", "phone", &P::Phone),
                      F("Mobile", "", "mobile", &P::Mobile),
                      F("Employee_number", "", "employee_number", &P::Employee_number),
                      F("Employee_type", "", "employee_type", &P::Employee_type),
                      F("Organize", "", "organize", &P::Organize)};
  }
};

static_assert(Columns<User> && Columns<Profile>);

// ---- Select lists, built once per record.

// "select <R's columns> from user": every row.
template <Columns R>
const std::string& SelectSql() {
  static const std::string sql = "select " + mysql::ColumnList<R>() + " from user";
  return sql;
}

// The rows whose id the column compares equal to the one parameter.
template <Columns R>
const std::string& SelectByIdSql() {
  static const std::string sql = SelectSql<R>() + " where account_id=?";
  return sql;
}

// ---- By id as the column compares it (the account routes, the ticket).

// The first row of `accid`; no row is Error::NoRows().
template <Columns R>
Task<mysql::Result<R>> Find(const std::string& accid) {
  co_return co_await store::QueryRow<R>(SelectByIdSql<R>(), accid);
}
// The same on `tx`'s connection: what it has committed and its own changes.
template <Columns R>
Task<mysql::Result<R>> Find(mysql::AsyncTransaction& tx, const std::string& accid) {
  co_return co_await store::QueryRow<R>(tx, SelectByIdSql<R>(), accid);
}

// Every row of the table with R's columns, in the server's order, unmapped
// (the caller maps them in slices).
template <Columns R>
Task<mysql::Result<mysql::Rows>> ReadAll() {
  co_return co_await store::Query(SelectSql<R>());
}

// A creation inserts only while no row carries the identifier: read when
// the statement starts, at READ COMMITTED, with the account's creation lock
// held (CreationLocks), so a creation committed just before is seen.
template <Columns R>
const std::string& InsertNewSql() {
  static const std::string sql = [] {
    std::string marks;
    for (std::size_t i = 0; i < std::tuple_size_v<decltype(R::Fields())>; ++i) {
      marks += i == 0 ? "?" : ",?";
    }
    return "insert into user(" + mysql::InsertColumnList<R>() + ")select " + marks +
           " from dual where not exists(select 1 from user where account_id=?)";
  }();
  return sql;
}

// Prepares InsertNew's statement on `tx`'s connection.
template <Columns R>
Task<mysql::Result<void>> PrepareInsertNew(mysql::AsyncTransaction& tx) {
  co_return co_await tx.Prepare(InsertNewSql<R>());
}

// Inserts `account` unless a row carries its id; the rows inserted (0 or 1).
template <Columns R>
Task<mysql::Result<std::uint64_t>> InsertNew(mysql::AsyncTransaction& tx, const R& account) {
  auto params = mysql::ColumnParams(account);
  if (!params) co_return params.Err();
  auto id = mysql::ColumnParams(account, {"account_id"});
  if (!id) co_return id.Err();
  params->push_back(std::move(id->front()));
  co_return co_await tx.Exec(InsertNewSql<R>(), *params);
}

// Sets R's columns on every row of the account's id; the rows changed.
template <Columns R>
Task<mysql::Result<std::uint64_t>> Update(mysql::AsyncTransaction& tx, const R& account) {
  static const std::string sql = mysql::UpdateSql<R>("user", "account_id");
  auto params = mysql::UpdateParams(account, "account_id");
  if (!params) co_return params.Err();
  co_return co_await tx.Exec(sql, *params);
}

// Deletes every row of `accid`; the rows deleted.
Task<mysql::Result<std::uint64_t>> Delete(mysql::AsyncTransaction& tx, const std::string& accid);

// Takes the creation locks of `ids` (in the batch's lock order; one lock per
// identifier as the column `user.account_id` compares it) on `tx`'s
// connection, each waiting at most the session's lock wait: two creations of
// one identifier, through the account routes or SCIM, run one after the
// other, so the second sees the first's row. The locks are released when the
// transaction has ended.
Task<mysql::Result<void>> CreationLocks(mysql::AsyncTransaction& tx,
                                        const std::vector<std::string>& ids);

// ---- By exact id (SCIM). Rows come lowest id first.

Task<mysql::Result<std::vector<User>>> Rows(const std::string& id);
// The same on `tx`'s connection (it sees its own writes), locking the rows
// until `tx` ends when `lock`.
Task<mysql::Result<std::vector<User>>> Rows(mysql::AsyncTransaction& tx, const std::string& id,
                                            bool lock);

// The id of a row the column's collation takes as `id` (the logins, the
// account routes and the role units could not tell the two accounts apart),
// or nullopt. Locks the rows (or the gap) until `tx` ends.
Task<mysql::Result<std::optional<std::string>>> TakenBy(mysql::AsyncTransaction& tx,
                                                        const std::string& id);

// Inserts the account's first row: `profile`, the password's hash and
// `text` in the column `column` (both nullopt: NULL).
Task<mysql::Result<std::uint64_t>> Insert(mysql::AsyncTransaction& tx, const Profile& profile,
                                          const std::optional<std::string>& password_sha512,
                                          TextColumn column, const std::string& text);

// Sets `profile`'s columns on every row of its account.
Task<mysql::Result<std::uint64_t>> UpdateProfile(mysql::AsyncTransaction& tx,
                                                 const Profile& profile);

// Sets the text column `column` (password_sha512, the active column) on
// every row of `id`.
Task<mysql::Result<std::uint64_t>> SetText(mysql::AsyncTransaction& tx, const std::string& id,
                                           TextColumn column, const std::string& text);

// Deletes every row of `id`.
Task<mysql::Result<std::uint64_t>> Erase(mysql::AsyncTransaction& tx, const std::string& id);

// ---- Lists of accounts. A position of a list is an account id as the
// column's collation sees it: `distinct account_id` over its index gives one
// value for ids that differ only in letter case or trailing blanks.

// The accounts' ids, ordered by account_id.
const pages::List& Ids();

// " and account_id in (...)": the accounts one of whose rows meets
// `conditions` (SQL on the rows of `user`; empty: no condition), to follow
// Ids()'s select or the count's "where 1". The conditions are said on the
// rows inside, never beside distinct or count(distinct): those read the
// account_id index one entry per id the collation sees, and the server then
// judges a condition such as `binary account_id in (...)` on that entry
// alone.
std::string Matching(const std::string& conditions);

// Conditions on the rows for a list's filter, each with one parameter:
// the e-mail address is the parameter (as the column's collation compares
// it); the text column `column` reads as active (`active`) or inactive, where
// only the inactive text, the parameter, compared by its exact bytes, is
// inactive.
std::string EmailIsSql();
std::string ActiveIsSql(TextColumn column, bool active);

// The number of accounts Matching(where.sql) lets through.
pages::Statement Count(const pages::Where& where);

// Every row of the accounts whose ids the collation puts in `ids` (one or
// more) and one of whose rows meets `where`, ordered by account_id, then
// id. Only those of the exact ids a meeting row has: not the rows of
// another account of the same ids.
Task<mysql::Result<std::vector<User>>> RowsOfIds(const std::vector<std::string>& ids,
                                                 const pages::Where& where);

}  // namespace zandrel::store::accounts
