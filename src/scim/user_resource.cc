// A SCIM user and the rows of `user` that hold it (see the README's
// attribute map): the resource an account's rows make, and the column values
// a request's resource stores.
#include "scim/user_resource.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <utility>

#include <boost/json/serialize.hpp>

#include "platform/text.h"
#include "roles/unit.h"
#include "scim/active.h"
#include "scim/checks.h"
#include "scim/engine/patch.h"
#include "scim/external_ids.h"
#include "scim/request.h"
#include "scim/routes.h"

namespace zandrel::scim::service {

namespace json = boost::json;
using scim::Error;
using scim::ScimResult;
using store::accounts::User;

// Attributes that have a column of their own, for filters said in SQL.
const scim::ColumnMap& UserColumns() {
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

namespace {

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
  return scim::SqlWhere{store::accounts::EmailIsSql(), {std::string(value->value.as_string())}};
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
  const auto column = Active();
  return scim::SqlWhere{store::accounts::ActiveIsSql(column->member, active),
                        {column->inactive_value}};
}

}  // namespace

// The terms said on the users' own columns beyond the column map.
std::optional<scim::SqlWhere> UserTerm(const scim::Filter& f) {
  if (auto email = EmailTerm(f)) return email;
  return ActiveTerm(f);
}

namespace {

bool Set(const std::optional<std::string>& v) { return v && !v->empty(); }

void Put(json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (Set(v)) o[key] = *v;
}

}  // namespace

// The resource of an account's rows (lowest id first, at least one) and its
// externalId.
json::object UserResource(const http::Request& r, const std::vector<User>& rows,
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

namespace {

std::optional<std::string> TextOf(const json::object& o, std::string_view key) {
  return Text(scim::FindMember(o, key));
}

// The columns of the multi-valued attributes, one value each: one e-mail
// address, and one phone number per type.
using Column = std::optional<std::string> store::accounts::Profile::*;
constexpr Column kEmailColumns[] = {&store::accounts::Profile::Email};
constexpr std::pair<std::string_view, Column> kPhoneColumns[] = {
    {"work", &store::accounts::Profile::Telephone_number},
    {"mobile", &store::accounts::Profile::Mobile},
    {"other", &store::accounts::Profile::Phone}};

// The type of a value of emails or phoneNumbers, lower-cased; "work" when it
// has none.
std::string TypeOf(const json::object& value) {
  return text::AsciiLowered(TextOf(value, "type").value_or("work"));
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
      {"displayName", v.profile.Name, CharsOf(&User::Name)},
      {"name.formatted", v.profile.Real_name, CharsOf(&User::Real_name)},
      {"name.familyName", v.profile.Sn, CharsOf(&User::Sn)},
      {"userType", v.profile.Employee_type, CharsOf(&User::Employee_type)},
      {"emails.value", v.profile.Email, CharsOf(&User::Email)},
      {R"(phoneNumbers[type eq "work"].value)", v.profile.Telephone_number,
       CharsOf(&User::Telephone_number)},
      {R"(phoneNumbers[type eq "mobile"].value)", v.profile.Mobile, CharsOf(&User::Mobile)},
      {R"(phoneNumbers[type eq "other"].value)", v.profile.Phone, CharsOf(&User::Phone)},
      {ext + "employeeNumber", v.profile.Employee_number, CharsOf(&User::Employee_number)},
      {ext + "organization", v.profile.Organize, CharsOf(&User::Organize)},
  };
  for (const auto& each : sized) {
    if (!each.value) continue;
    if (auto refused = CheckLength(each.attribute, *each.value, each.limit)) return refused;
  }
  return std::nullopt;
}

}  // namespace

// The column values of a resource the engine has checked.
ScimResult<UserValues> ValuesOfUser(const json::object& resource) {
  UserValues v;
  const auto user_name = TextOf(resource, "userName");
  if (!user_name || roles::BlankText(*user_name)) {
    return scim::BadRequest(scim::kInvalidValue, "userName is required");
  }
  if (auto refused = CheckName("userName", *user_name, kAccountIdChars)) return *refused;
  v.profile.Account_id = *user_name;
  v.profile.Name = TextOf(resource, "displayName");
  v.profile.Employee_type = TextOf(resource, "userType");
  v.password = TextOf(resource, "password");
  if (const json::value* active = scim::FindMember(resource, "active");
      active && active->is_bool()) {
    v.active = active->as_bool();
  }
  auto external_id = external_ids::Of(resource);
  if (!external_id) return external_id.Err();
  v.external_id = std::move(*external_id);
  if (const json::value* name = scim::FindMember(resource, "name"); name && name->is_object()) {
    v.profile.Real_name = TextOf(name->as_object(), "formatted");
    v.profile.Sn = TextOf(name->as_object(), "familyName");
  }
  if (const json::value* emails = scim::FindMember(resource, "emails");
      emails && emails->is_array()) {
    const json::object* chosen = nullptr;
    for (const json::value& e : emails->as_array()) {
      if (!e.is_object() || TypeOf(e.as_object()) != "work") continue;
      if (chosen != nullptr) return TooMany("emails", std::size(kEmailColumns), "address", "");
      chosen = &e.as_object();
    }
    if (chosen) v.profile.*kEmailColumns[0] = TextOf(*chosen, "value");
  }
  if (const json::value* phones = scim::FindMember(resource, "phoneNumbers");
      phones && phones->is_array()) {
    for (const json::value& p : phones->as_array()) {
      if (!p.is_object()) continue;
      const std::string type = TypeOf(p.as_object());
      const auto stored = std::find_if(std::begin(kPhoneColumns), std::end(kPhoneColumns),
                                       [&](const auto& c) { return c.first == type; });
      if (stored == std::end(kPhoneColumns)) continue;  // a type without a column
      std::optional<std::string>* column = &(v.profile.*(stored->second));
      if (*column) {
        return scim::BadRequest(scim::kInvalidValue, "phoneNumbers: one number per type is stored");
      }
      *column = TextOf(p.as_object(), "value");
    }
  }
  if (const json::value* ext = scim::FindMember(resource, kEnterpriseUrn);
      ext && ext->is_object()) {
    v.profile.Employee_number = TextOf(ext->as_object(), "employeeNumber");
    v.profile.Organize = TextOf(ext->as_object(), "organization");
  }
  if (auto refused = CheckSizes(v)) return *refused;
  return v;
}

// A request body checked and normalised by the engine: its attributes set on
// `base` with one replace operation (types, mutability, attribute names).
// Members the client may send but not set (id, meta, groups) are left out.
ScimResult<json::object> CheckedUser(json::object body, json::object base) {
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

}  // namespace zandrel::scim::service
