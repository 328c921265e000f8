/*
 * Checks what the SCIM engine makes of its errors, attribute paths and schemas. Errors and schemas
 * are turned into JSON and compared as objects, so the order of members does not matter but the
 * order of array elements does. Paths go through ParseAttrPath and then Resolve, against the
 * shared user schema.
 */
#include "scim/engine/error.h"
#include "scim/engine/schema.h"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "scim_sample.h"

namespace zandrel::scim {
namespace {

using testing::Json;
using testing::UserSchema;

TEST(ScimError, Body) {
  // The status is a JSON string, "400", not a number. BadRequest supplies the 400 itself.
  EXPECT_EQ(ErrorBody(BadRequest(kInvalidFilter, "unexpected end at offset 3")),
            Json(R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"400",)"
                 R"("scimType":"invalidFilter","detail":"unexpected end at offset 3"})"));
  // With an empty scim_type the member is left out altogether, not written as "".
  EXPECT_EQ(ErrorBody(Error{404, "", "Resource 2819c223 not found"}),
            Json(R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:Error"],"status":"404",)"
                 R"("detail":"Resource 2819c223 not found"})"));
}

// Every path here is well formed, so parsing has to succeed even for the unresolved ones; it is
// Resolve that turns those down.
TEST(ScimSchema, Resolve) {
  const ResourceSchema& s = UserSchema();
  const std::string ext = testing::kEnterpriseUrn;
  struct Case {
    std::string path;
    const Schema* schema;  // nullptr: unresolved
    std::string attribute, sub;
  };
  // Names and URNs match in any case, and the result carries the schema's own spelling: "USERNAME"
  // gives "userName". A name without a URN is sought in the core schema only, so "employeeNumber"
  // fails, and "id" is not found under the extension. A bare extension URN resolves to the schema
  // with no attribute. "userName.x" fails as userName has no sub-attributes.
  const Case cases[] = {
      {"userName", &s.core, "userName", ""},
      {"USERNAME", &s.core, "userName", ""},
      {"name.GIVENNAME", &s.core, "name", "givenName"},
      {"urn:ietf:params:scim:schemas:core:2.0:User:name.givenName", &s.core, "name", "givenName"},
      {"URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER:userName", &s.core, "userName", ""},
      {"id", &s.core, "id", ""},
      {"meta.lastModified", &s.core, "meta", "lastModified"},
      {ext + ":employeeNumber", &s.extensions[0], "employeeNumber", ""},
      {ext + ":manager.value", &s.extensions[0], "manager", "value"},
      {ext, &s.extensions[0], "", ""},
      {"employeeNumber", nullptr, "", ""},
      {ext + ":id", nullptr, "", ""},
      {"urn:ietf:params:scim:schemas:core:2.0:Group:userName", nullptr, "", ""},
      {"userName.x", nullptr, "", ""},
      {"name.x", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = ParseAttrPath(c.path);
    ASSERT_TRUE(path.has_value());
    auto t = s.Resolve(*path);
    // Stops the test on a mismatch, so past the next line t is known to hold a target and c.schema
    // is not null.
    ASSERT_EQ(t.has_value(), c.schema != nullptr);
    if (!t) continue;
    // Compares addresses, not contents: the target must point into the very schema that was asked,
    // not at a copy.
    EXPECT_EQ(t->schema, c.schema);
    EXPECT_EQ(t->extension, c.schema != &s.core);
    // A null attribute or sub counts as "", which is what the table holds where the path names
    // none.
    EXPECT_EQ(t->attribute ? t->attribute->name : "", c.attribute);
    EXPECT_EQ(t->sub ? t->sub->name : "", c.sub);
  }
}

TEST(ScimSchema, Json) {
  // The two attributes between them set each list and most flags away from the default, and leave
  // the rest alone, so both written and defaulted values are seen.
  const Schema schema{.id = "urn:example:Thing",
                      .name = "Thing",
                      .description = "A thing",
                      .attributes = {
                          {.name = "code",
                           .required = true,
                           .case_exact = true,
                           .mutability = Mutability::kImmutable,
                           .uniqueness = Uniqueness::kServer,
                           .description = "Its code"},
                          {.name = "links",
                           .type = Type::kComplex,
                           .multi_valued = true,
                           .returned = Returned::kRequest,
                           .sub_attributes = {{.name = "$ref",
                                               .type = Type::kReference,
                                               .mutability = Mutability::kReadOnly,
                                               .reference_types = {"User", "external"}},
                                              {.name = "type", .canonical_values = {"a", "b"}}}},
                      }};
  // Flags and descriptions are written even at their defaults, such as "required":false and
  // "description":"". The lists canonicalValues, referenceTypes and subAttributes appear only
  // where they have entries: "code" shows none of them, "$ref" only referenceTypes. Sub-attributes
  // are written in the same form as attributes.
  EXPECT_EQ(ToJson(schema),
            Json(R"({"id":"urn:example:Thing","name":"Thing","description":"A thing",
    "attributes":[
      {"name":"code","type":"string","multiValued":false,"description":"Its code","required":true,
       "caseExact":true,"mutability":"immutable","returned":"default","uniqueness":"server"},
      {"name":"links","type":"complex","multiValued":true,"description":"","required":false,
       "caseExact":false,"mutability":"readWrite","returned":"request","uniqueness":"none",
       "subAttributes":[
         {"name":"$ref","type":"reference","multiValued":false,"description":"","required":false,
          "caseExact":false,"referenceTypes":["User","external"],"mutability":"readOnly",
          "returned":"default","uniqueness":"none"},
         {"name":"type","type":"string","multiValued":false,"description":"","required":false,
          "caseExact":false,"canonicalValues":["a","b"],"mutability":"readWrite",
          "returned":"default","uniqueness":"none"}]}]})"))
      << boost::json::serialize(ToJson(schema));
}

}  // namespace
}  // namespace zandrel::scim
