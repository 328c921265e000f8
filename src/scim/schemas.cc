/*
 * Builds the attribute tables for users, with the enterprise extension, and for groups. Other code
 * works from these tables instead of hard-coding rules: ReadListQuery checks filters against a
 * schema, WriteResource projects replies by one, and CheckedUser applies a request body under the
 * user's. The descriptions mention database columns, but only as text; for users the real mapping
 * is in UserColumns, ValuesOfUser and UserResource, so a change to a stored attribute has to be
 * made there too.
 */
#include "scim/schemas.h"

#include <string>
#include <utility>
#include <vector>

namespace zandrel::scim::service {
namespace {

using scim::Attribute;
using scim::Mutability;
using scim::Returned;
using scim::Type;
using scim::Uniqueness;

// Makes the sub-attributes of emails and phoneNumbers; groups and members spell out their own
// because they need $ref and a mutability. The types become canonical values, which do not limit
// input: ValuesOfUser skips an address or number of another type without an error.
std::vector<Attribute> MultiValued(std::vector<std::string> types, bool primary) {
  std::vector<Attribute> subs = {
      {.name = "value", .description = "The value."},
      {.name = "type", .canonical_values = std::move(types), .description = "The kind of value."},
  };
  // Set for emails, where a single address is stored and UserResource marks it primary. Phone
  // numbers go without it, as up to three can be returned and none of them is marked.
  if (primary) {
    subs.push_back({.name = "primary",
                    .type = Type::kBoolean,
                    .description = "True for the value stored; always true."});
  }
  return subs;
}

}  // namespace

// Attribute names here are also used as paths in UserColumns, such as name.familyName, so a rename
// must be made in both. The phone types have to stay in step with kPhoneColumns. The groups
// attribute is read-only because it is worked out from the group_name of the account's rows, and
// CheckedUser blanks it in a request body before applying the rest. UserResource never writes
// password into a resource, in line with its returned setting.
const scim::ResourceSchema& UserSchema() {
  // Initialising a local static is thread-safe in C++, so concurrent first calls build one object,
  // and the returned reference stays valid between requests. The designated initialisers must
  // follow the order in which the members are declared, or the code does not compile; members left
  // out keep their defaults.
  static const scim::ResourceSchema schema{
      .core = {.id = std::string(kUserUrn),
               .name = "User",
               .description = "User Account",
               .attributes =
                   {
                       {.name = "userName",
                        .required = true,
                        .mutability = Mutability::kImmutable,
                        .uniqueness = Uniqueness::kServer,
                        .description = "The account id (account_id); the same as id."},
                       {.name = "name",
                        .type = Type::kComplex,
                        .sub_attributes = {{.name = "formatted", .description = "real_name"},
                                           {.name = "familyName", .description = "sn"}},
                        .description = "The person's name."},
                       {.name = "displayName", .description = "name"},
                       {.name = "userType", .description = "employee_type"},
                       {.name = "active",
                        .type = Type::kBoolean,
                        .description = "Whether the account may be used: a text column of its "
                                       "rows (scim.active: status by default, \"active\" or "
                                       "\"inactive\"); only the inactive text reads false."},
                       {.name = "password",
                        .mutability = Mutability::kWriteOnly,
                        .returned = Returned::kNever,
                        .description = "Stored as a SHA-512 crypt(3) hash; never returned."},
                       {.name = "emails",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = MultiValued({"work"}, true),
                        .description = "One address of type work (or without a type) is "
                                       "stored (email); addresses of other types are accepted "
                                       "and not stored."},
                       {.name = "phoneNumbers",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = MultiValued({"work", "mobile", "other"}, false),
                        .description = "One number per type: work (telephone_number), mobile "
                                       "(mobile), other (phone); numbers of other types are "
                                       "accepted and not stored."},
                       {.name = "groups",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .mutability = Mutability::kReadOnly,
                        .sub_attributes = {{.name = "value",
                                            .mutability = Mutability::kReadOnly,
                                            .description = "The role name."},
                                           {.name = "$ref",
                                            .type = Type::kReference,
                                            .mutability = Mutability::kReadOnly,
                                            .reference_types = {"Group"}},
                                           {.name = "display",
                                            .mutability = Mutability::kReadOnly}},
                        .description = "The account's roles (group_name of its rows)."},
                   }},
      .extensions = {{.id = std::string(kEnterpriseUrn),
                      .name = "EnterpriseUser",
                      .description = "Enterprise User",
                      .attributes = {{.name = "employeeNumber", .description = "employee_number"},
                                     {.name = "organization", .description = "organize"}}}}};
  return schema;
}

// Unlike userName, displayName is marked case-exact, so "Admin" and "admin" are different roles;
// UserResource likewise gathers role names in a set that compares them exactly. The sub-attributes
// of members are immutable while members itself is not marked so: in SCIM terms, a member is added
// or removed as a whole, not edited in place. Both the type and the $ref of a member name only
// User, so groups are not described as nesting.
const scim::ResourceSchema& GroupSchema() {
  static const scim::ResourceSchema schema{
      .core = {.id = std::string(kGroupUrn),
               .name = "Group",
               .description = "Group",
               .attributes = {
                   {.name = "displayName",
                    .required = true,
                    .case_exact = true,
                    .mutability = Mutability::kImmutable,
                    .uniqueness = Uniqueness::kServer,
                    .description = "The role name; the same as id."},
                   {.name = "members",
                    .type = Type::kComplex,
                    .multi_valued = true,
                    .sub_attributes = {{.name = "value",
                                        .case_exact = true,
                                        .mutability = Mutability::kImmutable,
                                        .description = "The account id."},
                                       {.name = "$ref",
                                        .type = Type::kReference,
                                        .mutability = Mutability::kImmutable,
                                        .reference_types = {"User"}},
                                       {.name = "type",
                                        .mutability = Mutability::kImmutable,
                                        .canonical_values = {"User"}}},
                    .description = "The accounts with a row of the role."},
               }}};
  return schema;
}

}  // namespace zandrel::scim::service
