// Users: every `user` row of one account_id, seen as one resource (see the
// README's attribute map). A write changes every row of the account, in one
// transaction with its audit row, as the account routes do.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "function/login.h"
#include "function/user.h"
#include "log/console.h"
#include "platform/crypto.h"
#include "roles/unit.h"
#include "scim/active.h"
#include "scim/checks.h"
#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/pages.h"
#include "scim/request.h"
#include "scim/routes.h"
#include "store/audit.h"
#include "store/db.h"

namespace zandrel::scim::service {

using function::CreationLocks;
using function::HashThreads;
using function::User;

namespace {

namespace json = boost::json;
using scim::Error;
using scim::ScimResult;

// The values a write stores, one per column (nullopt: NULL).
struct UserValues {
  std::string account_id;
  std::optional<std::string> name, real_name, sn, email, telephone_number, phone, mobile,
      employee_number, employee_type, organize;
  std::optional<std::string> password;     // the clear text until hashed; nullopt: left as it is
  std::optional<bool> active;              // nullopt: left as it is (a new account is active)
  std::optional<std::string> external_id;  // nullopt: none
};

// An account's rows are those whose account_id is its id exactly, in every
// statement below but the uniqueness check: the column's collation alone also
// takes ids that differ in letter case or trailing blanks. The first
// condition keeps the account_id index in use; each takes the id twice.
const std::string& SelectColumns() {
  static const std::string sql = "select " + mysql::ColumnList<User>() + " from `user` ";
  return sql;
}
const std::string& SelectAccountSql() {
  static const std::string sql =
      SelectColumns() + "where account_id=? and binary account_id=? order by id";
  return sql;
}
const std::string& LockAccountSql() {
  static const std::string sql =
      SelectColumns() + "where account_id=? and binary account_id=? order by id for update";
  return sql;
}
constexpr const char* kUpdateSql =
    "update `user` set name=?,real_name=?,sn=?,email=?,telephone_number=?,phone=?,mobile=?,"
    "employee_number=?,employee_type=?,organize=? where account_id=? and binary account_id=?";
constexpr const char* kUpdatePasswordSql =
    "update `user` set password_sha512=? where account_id=? and binary account_id=?";
// The statements that name the active column: its name comes from the fixed
// list of scim_active.cc, set at start-up.
std::string InsertSql() {
  return std::string(
             "insert into `user`(account_id,name,real_name,sn,email,telephone_number,phone,"
             "mobile,employee_number,employee_type,organize,password_sha512,") +
         Active().column + ") values (?,?,?,?,?,?,?,?,?,?,?,?,?)";
}
std::string UpdateActiveSql() {
  return std::string("update `user` set ") + Active().column +
         "=? where account_id=? and binary account_id=?";
}
constexpr const char* kDeleteSql = "delete from `user` where account_id=? and binary account_id=?";
// A new account id is taken when the column's collation holds it: the logins,
// the account routes and the role units could not tell the two accounts
// apart. Locks the rows (or the gap) until the insert commits.
constexpr const char* kTakenSql = "select account_id from `user` where account_id=? for update";

// Attributes that have a column of their own, for filters said in SQL.
const scim::ColumnMap& Columns() {
  static const scim::ColumnMap map = [] {
    const std::string ext(kEnterpriseUrn);
    auto made = scim::ColumnMap::Make(UserSchema(), {{"userName", "account_id"},
                                                     {"displayName", "name"},
                                                     {"name.formatted", "real_name"},
                                                     {"name.familyName", "sn"},
                                                     {"userType", "employee_type"},
                                                     {ext + ":employeeNumber", "employee_number"},
                                                     {ext + ":organization", "organize"}});
    return std::move(*made);
  }();
  return map;
}

// A user's one e-mail address is the email column, of type work: the
// terms `emails.value eq "x"`, `emails[value eq "x"]` and
// `emails[type eq "work" and value eq "x"]` (either order) are said on it.
// Both sides ignore letter case (the column's collation, emails.value's
// description). An empty text reads as absent, so "" stays in memory.
std::optional<scim::SqlWhere> EmailTerm(const scim::Filter& f) {
  using Kind = scim::Filter::Kind;
  const auto is = [](const scim::AttrPath& p, std::string_view name, std::string_view sub) {
    return p.urn.empty() && scim::EqualsFold(p.name, name) && scim::EqualsFold(p.sub, sub);
  };
  const auto eq_text = [](const scim::Filter& t) {
    return t.kind == Kind::kCompare && t.op == scim::CompareOp::kEq && t.value.is_string() &&
           !t.value.as_string().empty();
  };
  const scim::Filter* value = nullptr;
  if (eq_text(f) && is(f.path, "emails", "value")) {
    value = &f;
  } else if (f.kind == Kind::kValuePath && is(f.path, "emails", "")) {
    const scim::Filter& inner = f.children.front();
    const auto value_eq = [&](const scim::Filter& t) {
      return eq_text(t) && is(t.path, "value", "");
    };
    const auto work = [&](const scim::Filter& t) {
      return eq_text(t) && is(t.path, "type", "") &&
             scim::EqualsFold(std::string_view(t.value.as_string()), "work");
    };
    if (value_eq(inner)) {
      value = &inner;
    } else if (inner.kind == Kind::kAnd && inner.children.size() == 2) {
      for (int i = 0; i < 2; ++i) {
        if (value_eq(inner.children[i]) && work(inner.children[1 - i])) value = &inner.children[i];
      }
    }
  }
  if (value == nullptr) return std::nullopt;
  return scim::SqlWhere{"email is not null and email = ?", {std::string(value->value.as_string())}};
}

// `active eq true|false` (and `ne`) on the active column: only its inactive
// text, compared by its exact bytes, is false, as IsActive reads a row.
std::optional<scim::SqlWhere> ActiveTerm(const scim::Filter& f) {
  if (f.kind != scim::Filter::Kind::kCompare || !f.value.is_bool() || !f.path.urn.empty() ||
      !f.path.sub.empty() || !scim::EqualsFold(f.path.name, "active") ||
      (f.op != scim::CompareOp::kEq && f.op != scim::CompareOp::kNe)) {
    return std::nullopt;
  }
  const bool active = f.value.as_bool() == (f.op == scim::CompareOp::kEq);
  const std::string column = Active().column;
  const std::string sql = active ? "(" + column + " is null or binary " + column + " <> ?)"
                                 : "(" + column + " is not null and binary " + column + " = ?)";
  return scim::SqlWhere{sql, {Active().inactive_value}};
}

// The terms said on the users' own columns beyond the column map.
std::optional<scim::SqlWhere> UserTerm(const scim::Filter& f) {
  if (auto email = EmailTerm(f)) return email;
  return ActiveTerm(f);
}

bool Set(const std::optional<std::string>& v) { return v && !v->empty(); }

void Put(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (Set(v)) o[key] = *v;
}

// The resource of an account's rows (lowest id first, at least one) and its
// externalId.
json::object Resource(const http::Request& r, const std::vector<User>& rows,
                      const std::optional<std::string>& external_id) {
  const User& row = rows.front();
  const std::string id = row.Account_id.value_or("");
  json::object out;
  json::array schemas{json::string(kUserUrn)};
  out["id"] = id;
  out["userName"] = id;
  if (external_id) out["externalId"] = *external_id;
  json::object name;
  Put(name, "formatted", row.Real_name);
  Put(name, "familyName", row.Sn);
  if (!name.empty()) out["name"] = std::move(name);
  Put(out, "displayName", row.Name);
  Put(out, "userType", row.Employee_type);
  out["active"] = IsActive(row);
  if (Set(row.Email)) {
    out["emails"] =
        json::array{json::object{{"value", *row.Email}, {"type", "work"}, {"primary", true}}};
  }
  json::array phones;
  const std::pair<const char*, const std::optional<std::string>*> kPhones[] = {
      {"work", &row.Telephone_number}, {"mobile", &row.Mobile}, {"other", &row.Phone}};
  for (const auto& [type, value] : kPhones) {
    if (Set(*value)) phones.push_back(json::object{{"value", **value}, {"type", type}});
  }
  if (!phones.empty()) out["phoneNumbers"] = std::move(phones);
  std::set<std::string> roles;
  std::string created, modified;
  for (const User& each : rows) {
    if (each.Group_name && !roles::BlankText(*each.Group_name)) roles.insert(*each.Group_name);
    if (each.Create_time && (created.empty() || *each.Create_time < created))
      created = *each.Create_time;
    if (each.Update_time && *each.Update_time > modified) modified = *each.Update_time;
  }
  json::array groups;
  for (const std::string& role : roles) {
    groups.push_back(
        json::object{{"value", role}, {"display", role}, {"$ref", Location(r, "Groups", role)}});
  }
  if (!groups.empty()) out["groups"] = std::move(groups);
  json::object enterprise;
  Put(enterprise, "employeeNumber", row.Employee_number);
  Put(enterprise, "organization", row.Organize);
  if (!enterprise.empty()) {
    out[kEnterpriseUrn] = std::move(enterprise);
    schemas.push_back(json::string(kEnterpriseUrn));
  }
  out["schemas"] = std::move(schemas);
  if (modified.empty()) modified = created;
  const std::string version = WeakEtag(json::serialize(out) + "|" + created + "|" + modified);
  json::object meta{
      {"resourceType", "User"}, {"location", Location(r, "Users", id)}, {"version", version}};
  if (!created.empty()) meta["created"] = DateTime(created);
  if (!modified.empty()) meta["lastModified"] = DateTime(modified);
  out["meta"] = std::move(meta);
  return out;
}

std::optional<std::string> TextOf(const json::object& o, std::string_view key) {
  return Text(scim::FindMember(o, key));
}

// The columns of the multi-valued attributes, one value each: one e-mail
// address, and one phone number per type.
using Column = std::optional<std::string> UserValues::*;
constexpr Column kEmailColumns[] = {&UserValues::email};
constexpr std::pair<std::string_view, Column> kPhoneColumns[] = {
    {"work", &UserValues::telephone_number},
    {"mobile", &UserValues::mobile},
    {"other", &UserValues::phone}};

// The type of a value of emails or phoneNumbers, lower-cased; "work" when it
// has none.
std::string TypeOf(const json::object& value) {
  std::string type = TextOf(value, "type").value_or("work");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// invalidValue: `attribute` holds more values than its `columns` store.
Error TooMany(std::string_view attribute, std::size_t columns, std::string_view what,
              std::string_view how) {
  return scim::BadRequest(scim::kInvalidValue, std::string(attribute) + ": at most " +
                                                   std::to_string(columns) + " " +
                                                   std::string(what) + (columns == 1 ? "" : "s") +
                                                   " can be stored" + std::string(how));
}

// 400 for a value longer than its column holds, naming the attribute and
// the column's size (the User record's).
std::optional<Error> CheckSizes(const UserValues& v) {
  using record::CharsOf;
  const std::string ext = std::string(kEnterpriseUrn) + ":";
  const struct {
    std::string attribute;
    const std::optional<std::string>& value;
    std::size_t limit;
  } sized[] = {
      {"displayName", v.name, CharsOf(&User::Name)},
      {"name.formatted", v.real_name, CharsOf(&User::Real_name)},
      {"name.familyName", v.sn, CharsOf(&User::Sn)},
      {"userType", v.employee_type, CharsOf(&User::Employee_type)},
      {"emails.value", v.email, CharsOf(&User::Email)},
      {R"(phoneNumbers[type eq "work"].value)", v.telephone_number,
       CharsOf(&User::Telephone_number)},
      {R"(phoneNumbers[type eq "mobile"].value)", v.mobile, CharsOf(&User::Mobile)},
      {R"(phoneNumbers[type eq "other"].value)", v.phone, CharsOf(&User::Phone)},
      {ext + "employeeNumber", v.employee_number, CharsOf(&User::Employee_number)},
      {ext + "organization", v.organize, CharsOf(&User::Organize)},
  };
  for (const auto& each : sized) {
    if (!each.value) continue;
    if (auto refused = CheckLength(each.attribute, *each.value, each.limit)) return refused;
  }
  return std::nullopt;
}

// The column values of a resource the engine has checked.
ScimResult<UserValues> ValuesOf(const json::object& resource) {
  UserValues v;
  const auto user_name = TextOf(resource, "userName");
  if (!user_name || roles::BlankText(*user_name)) {
    return scim::BadRequest(scim::kInvalidValue, "userName is required");
  }
  if (auto refused = CheckName("userName", *user_name, kAccountIdChars)) return *refused;
  v.account_id = *user_name;
  v.name = TextOf(resource, "displayName");
  v.employee_type = TextOf(resource, "userType");
  v.password = TextOf(resource, "password");
  if (const json::value* active = scim::FindMember(resource, "active");
      active && active->is_bool()) {
    v.active = active->as_bool();
  }
  auto external_id = external_ids::Of(resource);
  if (!external_id) return external_id.Err();
  v.external_id = std::move(*external_id);
  if (const json::value* name = scim::FindMember(resource, "name"); name && name->is_object()) {
    v.real_name = TextOf(name->as_object(), "formatted");
    v.sn = TextOf(name->as_object(), "familyName");
  }
  if (const json::value* emails = scim::FindMember(resource, "emails");
      emails && emails->is_array()) {
    const json::object* chosen = nullptr;
    for (const json::value& e : emails->as_array()) {
      if (!e.is_object() || TypeOf(e.as_object()) != "work") continue;
      if (chosen != nullptr) return TooMany("emails", std::size(kEmailColumns), "address", "");
      chosen = &e.as_object();
    }
    if (chosen) v.*kEmailColumns[0] = TextOf(*chosen, "value");
  }
  if (const json::value* phones = scim::FindMember(resource, "phoneNumbers");
      phones && phones->is_array()) {
    for (const json::value& p : phones->as_array()) {
      if (!p.is_object()) continue;
      const std::string type = TypeOf(p.as_object());
      const auto stored = std::find_if(std::begin(kPhoneColumns), std::end(kPhoneColumns),
                                       [&](const auto& c) { return c.first == type; });
      if (stored == std::end(kPhoneColumns)) continue;  // a type without a column
      std::optional<std::string>* column = &(v.*(stored->second));
      if (*column) {
        return scim::BadRequest(scim::kInvalidValue, "phoneNumbers: one number per type is stored");
      }
      *column = TextOf(p.as_object(), "value");
    }
  }
  if (const json::value* ext = scim::FindMember(resource, kEnterpriseUrn);
      ext && ext->is_object()) {
    v.employee_number = TextOf(ext->as_object(), "employeeNumber");
    v.organize = TextOf(ext->as_object(), "organization");
  }
  if (auto refused = CheckSizes(v)) return *refused;
  return v;
}

// A request body checked and normalised by the engine: its attributes set on
// `base` with one replace operation (types, mutability, attribute names).
// Members the client may send but not set (id, meta, groups) are left out.
ScimResult<json::object> Checked(json::object body, json::object base) {
  if (!HasSchema(body, kUserUrn)) {
    return scim::BadRequest(scim::kInvalidSyntax, "schemas must list " + std::string(kUserUrn));
  }
  for (std::string_view key : {"id", "meta", "groups", "schemas"}) {
    if (json::value* v = scim::FindMember(body, key)) *v = nullptr;
  }
  std::vector<scim::PatchOperation> ops{
      {scim::PatchKind::kReplace, std::nullopt, json::value(std::move(body))}};
  if (auto applied = scim::Apply(base, ops, UserSchema()); !applied) return applied.Err();
  return base;
}

// The password's hash, made on the hash threads; an empty hash is an error.
Task<ScimResult<std::string>> HashPassword(const std::string& password) {
  std::string hashed = co_await HashThreads().Run([&] { return crypto::Sha512Crypt(password); });
  if (hashed.empty()) co_return scim::BadRequest(scim::kInvalidValue, "password cannot be stored");
  co_return hashed;
}

std::vector<mysql::Param> UpdateParams(const UserValues& v) {
  return mysql::Params(v.name, v.real_name, v.sn, v.email, v.telephone_number, v.phone, v.mobile,
                       v.employee_number, v.employee_type, v.organize, v.account_id, v.account_id);
}

// The rows of `id` read with `sql` in `tx` (which sees its own writes).
Task<mysql::Result<std::vector<User>>> Rows(mysql::AsyncTransaction& tx, const std::string& sql,
                                            const std::string& id) {
  auto rows = co_await tx.Query(sql, id, id);
  if (!rows) co_return rows.Err();
  co_return mysql::MapRows<User>(std::move(*rows));
}

// The resource of account `id` as `tx` sees it: its rows read with `sql` and
// its externalId. nullopt when it has no rows; an error when a read failed.
Task<mysql::Result<std::optional<json::object>>> ReadResource(const http::Request& r,
                                                              mysql::AsyncTransaction& tx,
                                                              const std::string& sql,
                                                              const std::string& id) {
  auto rows = co_await Rows(tx, sql, id);
  if (!rows) co_return rows.Err();
  if (rows->empty()) co_return std::optional<json::object>();
  auto external_id = co_await external_ids::Read(tx, external_ids::kUser, id);
  if (!external_id) co_return external_id.Err();
  co_return Resource(r, *rows, *external_id);
}

// An account locked for a change: its transaction, its rows and the
// resource they make. A missing account is 404; a version that does not
// match If-Match is 412.
struct Locked {
  mysql::AsyncTransaction tx;
  json::object resource;
};

Task<ScimResult<Locked>> Lock(const http::Request& r, const std::string& id) {
  auto tx = co_await store::Begin();
  if (!tx) co_return StoreFailure("no transaction: " + tx.Err().Text());
  auto resource = co_await ReadResource(r, *tx, LockAccountSql(), id);
  if (!resource) co_return StoreFailure("the account could not be read");
  if (!*resource) co_return NotFound("User", id);
  if (auto refused = CheckIfMatch(r, (*resource)->at("meta").at("version").as_string().c_str())) {
    co_return *refused;
  }
  co_return Locked{std::move(*tx), std::move(**resource)};
}

// Writes `values` onto every row of the account (with the password's hash
// and the active text when they are given) and its externalId, in `tx`.
Task<ScimResult<void>> WriteRows(mysql::AsyncTransaction& tx, const UserValues& values) {
  std::optional<std::string> hashed;
  if (values.password) {
    auto made = co_await HashPassword(*values.password);
    if (!made) co_return made.Err();
    hashed = std::move(*made);
  }
  auto external_id =
      co_await external_ids::Write(tx, external_ids::kUser, values.account_id, values.external_id);
  if (!external_id) {
    co_return StoreFailure("externalId could not be stored: " + external_id.Err().Text());
  }
  const std::vector<mysql::Param> params = UpdateParams(values);
  auto updated = co_await tx.Exec(kUpdateSql, mysql::ParamList(params));
  if (!updated) co_return StoreFailure("the account could not be updated: " + updated.Err().Text());
  if (hashed) {
    auto set = co_await tx.Exec(kUpdatePasswordSql, *hashed, values.account_id, values.account_id);
    if (!set) co_return StoreFailure("the password could not be stored: " + set.Err().Text());
  }
  if (values.active) {
    const std::string& text = ActiveText(*values.active);
    const std::string sql = UpdateActiveSql();
    auto set = co_await tx.Exec(sql, text, values.account_id, values.account_id);
    if (!set) co_return StoreFailure("active could not be stored: " + set.Err().Text());
  }
  co_return ScimResult<void>();
}

// Commits `tx` with the audit row of `op_type` and replies with `rows`.
Task<void> Finish(http::ResponseWriter& w, http::Request& r, mysql::AsyncTransaction& tx,
                  const std::string& id, const char* op_type, int status) {
  auto read = co_await ReadResource(r, tx, SelectAccountSql(), id);
  if (!read || !*read) {
    WriteError(w, StoreFailure("the account could not be read back"));
    co_return;
  }
  const json::object& resource = **read;
  const std::vector<std::string> subjects{id};
  const std::string ip = http::ClientAddress(r.remote);
  auto committed = co_await store::audit::CommitWithAudit(tx, subjects, ip, op_type);
  store::NoteResourceChange();
  if (!committed) {
    WriteError(w, StoreFailure("the change could not be committed: " + committed.Err().Text()));
    co_return;
  }
  auto projection = ReadProjection(r);
  WriteResource(w, status, resource, projection ? *projection : scim::Projection{}, UserSchema());
}

// Stores `values` (from a PUT or PATCH of account `id`) in the locked
// account and replies with the account as it is then.
Task<void> Update(http::ResponseWriter& w, http::Request& r, Locked& locked, const std::string& id,
                  const ScimResult<UserValues>& values) {
  if (!values) co_return WriteError(w, values.Err());
  if (values->account_id != id) {
    co_return WriteError(w, MakeError(400, scim::kMutability, "userName cannot change"));
  }
  auto written = co_await WriteRows(locked.tx, *values);
  if (!written) co_return WriteError(w, written.Err());
  co_await Finish(w, r, locked.tx, id, "Update", 200);
}

// Groups rows by account (first appearance order), lowest id first.
std::vector<std::vector<User>> ByAccount(std::vector<User> rows) {
  std::vector<std::vector<User>> out;
  std::unordered_map<std::string, std::size_t> index;
  for (User& row : rows) {
    if (!row.Account_id) continue;
    auto [it, fresh] = index.emplace(*row.Account_id, out.size());
    if (fresh) out.emplace_back();
    out[it->second].push_back(std::move(row));
  }
  return out;
}

// ---- Lists. A position of a page is an account id as the column's
// collation sees it: `distinct account_id` over its index gives one value
// for ids that differ only in letter case or trailing blanks, and
// `account_id in (...)` takes the rows of all of them. ByAccount tells those
// accounts apart again by their exact bytes, so each comes once, with its
// own rows, on the same page; together they take one position in
// startIndex and totalResults (a page may then hold more than `count`).
// Only rows written around the agent's own uniqueness check hold such ids.
// A filter the database cannot answer whole is read in chunks of ids, and
// there each account is a position of its own.

// An account of a page: its rows (lowest id first) and its resource.
struct Account {
  std::vector<User> rows;
  json::object resource;
};

constexpr const char* kAccounts = "from `user` where account_id is not null";

// The accounts one of whose rows meets `where`, as a condition on the ids
// the collation sees. The conditions are said on the rows inside, never
// beside distinct or count(distinct): those read the account_id index one
// entry per id the collation sees, and the server then judges a condition
// such as `binary account_id in (...)` on that entry alone.
std::string Matching(const ListWhere& where) {
  return where.sql.empty()
             ? std::string()
             : " and account_id in (select account_id from `user` where " + where.sql + ")";
}

// The accounts whose ids the collation puts in `ids` and whose rows meet
// `where`'s conditions, with all their rows and their externalIds, in the
// order of the ids.
Task<mysql::Result<std::vector<Account>>> ReadAccounts(const http::Request& r,
                                                       const std::vector<std::string>& ids,
                                                       const ListWhere& where) {
  std::vector<Account> out;
  if (ids.empty()) co_return out;
  const std::string in = "account_id in (" + Placeholders(ids.size()) + ")";
  std::string sql = SelectColumns() + "where " + in;
  std::vector<mysql::Param> params;
  for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
  if (!where.sql.empty()) {
    // Every row of an account one of whose rows meets them, so that its
    // groups are whole; not the rows of another account of the same ids.
    sql += " and binary account_id in (select binary account_id from `user` where " + in +
           where.And() + ")";
    for (const std::string& id : ids) params.push_back(mysql::ToParam(id));
    params.insert(params.end(), where.params.begin(), where.params.end());
  }
  sql += " order by account_id, id";
  auto read = co_await QueryList(sql, params);
  if (!read) co_return read.Err();
  auto rows = mysql::MapRows<User>(std::move(*read));
  if (!rows) co_return rows.Err();
  std::vector<std::vector<User>> accounts = ByAccount(std::move(*rows));
  std::vector<std::string> exact;
  for (const auto& account : accounts) exact.push_back(*account.front().Account_id);
  auto external = co_await external_ids::OfIds(external_ids::kUser, exact);
  if (!external) co_return external.Err();
  for (std::vector<User>& account : accounts) {
    const auto found = external->find(*account.front().Account_id);
    std::optional<std::string> external_id;
    if (found != external->end()) external_id = found->second;
    json::object resource = Resource(r, account, external_id);
    out.push_back(Account{std::move(account), std::move(resource)});
  }
  co_return out;
}

// The account ids that `ids_sql` reads, in its order, and those accounts.
struct IdsAndAccounts {
  std::vector<std::string> ids;
  std::vector<Account> accounts;
};
Task<mysql::Result<IdsAndAccounts>> AccountsOf(const http::Request& r, const Statement& ids_sql,
                                               const ListWhere& where) {
  auto read = co_await QueryList(ids_sql.sql, ids_sql.params);
  if (!read) co_return read.Err();
  auto ids = mysql::MapStrings(*read);
  if (!ids) co_return ids.Err();
  auto accounts = co_await ReadAccounts(r, *ids, where);
  if (!accounts) co_return accounts.Err();
  co_return IdsAndAccounts{std::move(*ids), std::move(*accounts)};
}

// The accounts of a page whose filter the database answers whole: the
// page's ids by their index (after the mark's id `after`, or at the
// offset), then their rows.
Task<mysql::Result<PageRead<Account>>> PageAccounts(const http::Request& r, const ListQuery& query,
                                                    const ListWhere& where,
                                                    const std::optional<std::string>& after) {
  const Statement page = PageOf(std::string("select distinct account_id ") + kAccounts,
                                "account_id", after, Matching(where), where, query);
  auto read = co_await AccountsOf(r, page, where);
  if (!read) co_return read.Err();
  PageRead<Account> out{std::move(read->accounts), read->ids.size(), std::nullopt};
  if (!read->ids.empty()) out.last = std::move(read->ids.back());
  co_return out;
}

// A page whose filter the database answers whole, with totalResults from
// a count over the index. count(distinct) leaves NULL out by itself; "is not
// null" would cost it the loose scan of the index.
Task<mysql::Result<Page<Account>>> SqlPage(const http::Request& r, const ListQuery& query,
                                           const ListWhere& where) {
  const Statement count{"select count(distinct account_id) from `user` where 1" + Matching(where),
                        where.params};
  co_return co_await CountAndRead<Account>(query, ConditionsOf("User", where), count,
                                           [&](const std::optional<std::string>& after) {
                                             return PageAccounts(r, query, where, after);
                                           });
}

// The next kChunk accounts of a scan, those the filter's SQL conditions let
// through, after the id `after`.
Task<mysql::Result<Chunk<Account>>> NextAccounts(const http::Request& r, const ListWhere& where,
                                                 const std::optional<std::string>& after) {
  const Statement chunk = ChunkOf(std::string("select distinct account_id ") + kAccounts,
                                  "account_id", after, Matching(where), where);
  auto read = co_await AccountsOf(r, chunk, where);
  if (!read) co_return read.Err();
  Chunk<Account> out{std::move(read->accounts), std::nullopt};
  if (static_cast<std::int64_t>(read->ids.size()) == kChunk) out.last = read->ids.back();
  co_return out;
}

Task<mysql::Result<Page<Account>>> ReadPage(const http::Request& r, const ListQuery& query,
                                            const ListWhere& where) {
  if (where.none) co_return Page<Account>{};
  if (!where.in_memory) co_return co_await SqlPage(r, query, where);
  co_return co_await Scan<Account>(
      query, UserSchema(),
      [&](const std::optional<std::string>& after) { return NextAccounts(r, where, after); },
      [](const Account& a) -> const json::object& { return a.resource; });
}

}  // namespace

Task<void> GetUser(http::ResponseWriter& w, http::Request& r) {
  const auto id = RouteId(r);
  if (!id) co_return WriteError(w, id.Err());
  auto projection = ReadProjection(r);
  if (!projection) co_return WriteError(w, projection.Err());
  auto rows = co_await store::QueryRows<User>(SelectAccountSql(), *id, *id);
  if (!rows) co_return WriteError(w, StoreFailure("the account could not be read"));
  if (rows->empty()) co_return WriteError(w, NotFound("User", *id));
  auto pool = co_await store::LocalPool();
  if (!pool) co_return WriteError(w, StoreFailure("the account could not be read"));
  auto external_id = co_await external_ids::Read(**pool, external_ids::kUser, *id);
  if (!external_id) co_return WriteError(w, StoreFailure("the account could not be read"));
  WriteResource(w, 200, Resource(r, *rows, *external_id), *projection, UserSchema());
  const std::string ip = http::ClientAddress(r.remote);
  co_await store::audit::Log(rows->front().Account_id.value_or(*id), ip, "View", "");
}

Task<void> ListUsers(http::ResponseWriter& w, http::Request& r) {
  auto query = ReadListQuery(r, UserSchema());
  if (!query) co_return WriteError(w, query.Err());
  auto where = co_await FilterWhere(query->filter, Columns(), "User", "account_id", UserTerm);
  if (!where) co_return WriteError(w, StoreFailure("the accounts could not be read"));
  auto page = co_await ReadPage(r, *query, *where);
  if (!page) co_return WriteError(w, StoreFailure("the accounts could not be read"));
  json::array resources;
  std::vector<std::string> subjects;
  for (const Account& account : page->items) {
    for (std::size_t i = 0; i < account.rows.size(); ++i) {
      subjects.push_back(account.rows.front().Account_id.value_or(""));
    }
    resources.push_back(scim::Project(account.resource, query->projection, UserSchema()));
  }
  WriteJson(w, 200, ListResponse(page->total, query->start_index, std::move(resources)));
  const std::string ip = http::ClientAddress(r.remote);
  co_await store::audit::LogAll(subjects, ip, "View");
}

Task<void> CreateUser(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = Checked(std::move(*body), json::object{});
  if (!resource) co_return WriteError(w, resource.Err());
  auto values = ValuesOf(*resource);
  if (!values) co_return WriteError(w, values.Err());
  std::optional<std::string> hashed;
  if (values->password) {
    auto made = co_await HashPassword(*values->password);
    if (!made) co_return WriteError(w, made.Err());
    hashed = std::move(*made);
  }
  auto tx = co_await store::Begin();
  if (!tx) co_return WriteError(w, StoreFailure("no transaction: " + tx.Err().Text()));
  // The account routes' creation lock of the id first: a creation of the
  // same account there commits before the check below reads, or waits.
  const std::vector<std::string> creating{values->account_id};
  auto locked = co_await CreationLocks(*tx, creating);
  if (!locked)
    co_return WriteError(w,
                         StoreFailure("the account could not be created: " + locked.Err().Text()));
  auto taken = co_await tx->Query(kTakenSql, values->account_id);
  if (!taken) co_return WriteError(w, StoreFailure("the account could not be read"));
  if (!taken->rows.empty()) {
    co_return WriteError(w, MakeError(409, "uniqueness",
                                      "userName is taken by " +
                                          log::Printable(taken->rows.front().At(0).value_or(""))));
  }
  const UserValues& v = *values;
  const std::string sql = InsertSql();
  const std::string& active = ActiveText(v.active.value_or(true));
  auto inserted = co_await tx->Exec(sql, v.account_id, v.name, v.real_name, v.sn, v.email,
                                    v.telephone_number, v.phone, v.mobile, v.employee_number,
                                    v.employee_type, v.organize, hashed, active);
  if (!inserted) co_return WriteError(w, StoreFailure("the account could not be stored"));
  // Also drops an externalId left by an account of this id that was deleted
  // outside this service.
  auto external_id =
      co_await external_ids::Write(*tx, external_ids::kUser, v.account_id, v.external_id);
  if (!external_id) co_return WriteError(w, StoreFailure("externalId could not be stored"));
  co_await Finish(w, r, *tx, v.account_id, "Add", 201);
}

Task<void> ReplaceUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  auto resource = Checked(std::move(*body), json::object{});
  if (!resource) co_return WriteError(w, resource.Err());
  const auto values = ValuesOf(*resource);
  if (!values) co_return WriteError(w, values.Err());
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  co_await Update(w, r, *locked, id, values);
}

Task<void> PatchUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto body = ReadValue(r);
  if (!body) co_return WriteError(w, body.Err());
  auto ops = scim::ParsePatch(*body);
  if (!ops) co_return WriteError(w, ops.Err());
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  json::object& resource = locked->resource;
  resource.erase("meta");
  const json::value was_active = resource.at("active");
  if (auto applied = scim::Apply(resource, *ops, UserSchema()); !applied) {
    co_return WriteError(w, applied.Err());
  }
  auto values = ValuesOf(resource);
  // The column is written only when the operations change `active`: a text
  // that reads as active (NULL, another text) stays as it is.
  if (values && values->active && json::value(*values->active) == was_active) {
    values->active.reset();
  }
  co_await Update(w, r, *locked, id, values);
}

Task<void> DeleteUser(http::ResponseWriter& w, http::Request& r) {
  const auto route_id = RouteId(r);
  if (!route_id) co_return WriteError(w, route_id.Err());
  const std::string& id = *route_id;
  auto locked = co_await Lock(r, id);
  if (!locked) co_return WriteError(w, locked.Err());
  auto removed = co_await locked->tx.Exec(kDeleteSql, id, id);
  if (!removed) co_return WriteError(w, StoreFailure("the account could not be deleted"));
  auto external_id = co_await external_ids::Erase(locked->tx, external_ids::kUser, id);
  if (!external_id) co_return WriteError(w, StoreFailure("the account could not be deleted"));
  const std::vector<std::string> subjects{std::string(locked->resource.at("id").as_string())};
  const std::string ip = http::ClientAddress(r.remote);
  auto committed = co_await store::audit::CommitWithAudit(locked->tx, subjects, ip, "Delete");
  store::NoteResourceChange();
  if (!committed) co_return WriteError(w, StoreFailure("the deletion could not be committed"));
  w.WriteHeader(204);
}

}  // namespace zandrel::scim::service
