/*
 * Supplies the SCIM tests with schemas and a matching user document, so that paths, projections
 * and JSON output are checked against the same data. The schemas are built once, on first use, and
 * handed out by reference; the sample user is parsed anew on each call, so a test may change its
 * copy without touching another's. Expected values in the tests repeat names and values from here,
 * so a change to a schema or to the sample has to be carried over to them.
 */
#pragma once
// A user resource description (a part of the standard user schema, one
// integer and one "request" attribute of our own, and the enterprise
// extension with a dateTime of our own) and a group one, with a sample user,
// for the SCIM engine tests.
#include <ostream>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "scim/engine/schema.h"

namespace zandrel::scim::testing {

// SampleUser spells this URN and the next out again inside its raw string, where a constant cannot
// be used, so the texts have to be changed together.
inline constexpr char kUserUrn[] = "urn:ietf:params:scim:schemas:core:2.0:User";
inline constexpr char kEnterpriseUrn[] =
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

// Returns a fresh vector, because each attribute owns its list of sub-attributes; emails and
// phoneNumbers each get their own. Fields not named here keep the defaults of Attribute: "value",
// for instance, is a single string that is readable, writable and returned by default.
inline std::vector<Attribute> MultiValuedSubs() {
  return {
      {.name = "value"},
      {.name = "display"},
      {.name = "type", .canonical_values = {"work", "home", "other"}},
      {.name = "primary", .type = Type::kBoolean},
  };
}

// Each call gives the same object, and tests rely on that: the Resolve test compares the addresses
// of core and extensions[0] with the pointers it gets back. id and meta are not listed among the
// attributes, yet Resolve finds both in the core schema. phoneNumbers, groups, department and
// hired are described here but have no value in SampleUser.
inline const ResourceSchema& UserSchema() {
  // A function-local static is initialised once, even with several threads calling. The designated
  // initialisers here must follow the order in which the struct declares its fields, so a new
  // field such as .returned goes after .mutability.
  static const ResourceSchema schema{
      .core = {.id = kUserUrn,
               .name = "User",
               .description = "User Account",
               .attributes =
                   {
                       {.name = "userName", .required = true, .uniqueness = Uniqueness::kServer},
                       {.name = "name",
                        .type = Type::kComplex,
                        .sub_attributes = {{.name = "formatted"},
                                           {.name = "familyName"},
                                           {.name = "givenName"}}},
                       {.name = "displayName"},
                       {.name = "nickName", .returned = Returned::kRequest},
                       {.name = "title"},
                       {.name = "userType"},
                       {.name = "active", .type = Type::kBoolean},
                       {.name = "loginCount", .type = Type::kInteger},
                       {.name = "password",
                        .mutability = Mutability::kWriteOnly,
                        .returned = Returned::kNever},
                       {.name = "emails",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = MultiValuedSubs()},
                       {.name = "phoneNumbers",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = MultiValuedSubs()},
                       {.name = "groups",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .mutability = Mutability::kReadOnly,
                        .sub_attributes = {{.name = "value", .mutability = Mutability::kReadOnly},
                                           {.name = "display",
                                            .mutability = Mutability::kReadOnly}}},
                   }},
      .extensions = {{.id = kEnterpriseUrn,
                      .name = "EnterpriseUser",
                      .description = "Enterprise User",
                      .attributes =
                          {
                              {.name = "employeeNumber"},
                              {.name = "costCenter"},
                              {.name = "department"},
                              {.name = "hired", .type = Type::kDateTime},
                              {.name = "manager",
                               .type = Type::kComplex,
                               .sub_attributes = {{.name = "value"},
                                                  {.name = "displayName",
                                                   .mutability = Mutability::kReadOnly}}},
                          }}},
  };
  return schema;
}

// Has no extension, so extensions stays empty and must not be indexed. A member's value, $ref and
// type are immutable while display keeps the default mutability, and the members list itself may
// change: a member is added or removed as a whole, not turned into another.
inline const ResourceSchema& GroupSchema() {
  static const ResourceSchema schema{
      .core = {.id = "urn:ietf:params:scim:schemas:core:2.0:Group",
               .name = "Group",
               .attributes =
                   {
                       {.name = "displayName", .required = true},
                       {.name = "members",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = {{.name = "value", .mutability = Mutability::kImmutable},
                                           {.name = "$ref",
                                            .type = Type::kReference,
                                            .mutability = Mutability::kImmutable,
                                            .reference_types = {"User", "Group"}},
                                           {.name = "display"},
                                           {.name = "type", .mutability = Mutability::kImmutable}}},
                   }},
  };
  return schema;
}

// The text must have an object at its top level. To get an array, wrap it in a member and take it
// out with at(), as the projection test does with "e". Malformed text makes parse throw, which
// fails the test that called it.
inline boost::json::object Json(const std::string& text) {
  return boost::json::parse(text).as_object();
}

// Carries the cases the projection tests tell apart: a password that is never returned, a nickName
// returned on request only, an empty userType, and a second email without "primary". The
// extension's values sit under its full URN as a single member name, dots and colons included, so
// that name is not to be split like an attribute path.
inline boost::json::object SampleUser() {
  return Json(R"({
    "schemas": ["urn:ietf:params:scim:schemas:core:2.0:User",
                "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],
    "id": "2819c223-7f76-453a-919d-413861904646",
    "externalId": "bjensen",
    "userName": "bjensen@example.com",
    "name": {"formatted": "Ms. Barbara J Jensen III", "familyName": "Jensen",
             "givenName": "Barbara"},
    "displayName": "Babs Jensen",
    "nickName": "Babs",
    "title": "Tour Guide",
    "userType": "",
    "active": true,
    "loginCount": 42,
    "password": "t1meMa$heen",
    "emails": [{"value": "bjensen@example.com", "type": "work", "primary": true},
               {"value": "babs@jensen.org", "type": "home"}],
    "meta": {"resourceType": "User", "created": "2010-01-23T04:56:22Z",
             "lastModified": "2011-05-13T04:42:34Z"},
    "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User": {
      "employeeNumber": "701984", "costCenter": "4130",
      "manager": {"value": "26118915-6090-4610-87e4-49d8ca9f808d", "displayName": "John Smith"}}
  })");
}

}  // namespace zandrel::scim::testing

// JSON in failure messages as JSON text (found by the test framework next to
// the types).
namespace boost::json {
// Argument-dependent lookup searches the namespace of the argument's type, so these two have to
// stay in boost::json. They are inline because more than one test file includes this header.
inline void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
inline void PrintTo(const value& v, std::ostream* os) { *os << serialize(v); }
}  // namespace boost::json
