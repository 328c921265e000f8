/*
 * Drives the SCIM PATCH engine in two stages: ParsePatch turns a request body into operations, and
 * Apply runs them on a JSON resource under a schema. The apply tests are tables of cases that go
 * through RunCases and Run, which start each case from a fresh copy of one base resource and
 * compare either the whole changed resource or the error's scimType. A refused request also has to
 * leave the resource as it was. The parse tests at the end call ParsePatch alone and look at its
 * refusals and at the fields of the operations it returns. Expected resources are put together
 * from JSON fragments, so the commas at the edges of the fragments have to fit each other.
 */
#include "scim/engine/patch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "scim_sample.h"

namespace zandrel::scim {
namespace {

using testing::GroupSchema;
using testing::Json;
using testing::UserSchema;

// The operations (a JSON list) applied to `resource`: the error's scimType,
// or "" and the changed resource.
std::string Run(const std::string& operations, boost::json::object& resource,
                const ResourceSchema& schema) {
  // The message around the operations is the same for each case, so a case spells out only the
  // list, brackets included. The text is joined in unchecked: a list that is not valid JSON makes
  // boost::json::parse throw instead of giving a scimType.
  const std::string body =
      R"({"schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"Operations":)" + operations +
      "}";
  auto ops = ParsePatch(boost::json::parse(body));
  // A refusal by the parser and one by Apply come back in the same form, so a case that wants
  // "invalidPath" does not say which of the two stages found it. On this way out the resource has
  // not been handed to Apply at all.
  if (!ops.Ok()) return ops.Err().scim_type;
  // Apply changes `resource` in place. The schema enters only here, so what depends on the
  // described attributes (mutability, types, unknown names) is decided in this step and not by the
  // parser.
  auto applied = Apply(resource, *ops, schema);
  return applied.Ok() ? "" : applied.Err().scim_type;
}

// One row of a table. The base resource and the schema are not part of it, since they are shared
// by the whole table and given to RunCases.
struct Case {
  std::string name;
  std::string operations;
  // The first character decides which it is: text starting with "{" is read as a resource,
  // anything else is compared as a scimType. A resource written with a leading blank would be
  // taken for an error name.
  std::string want;  // the resource after, or a scimType
};

// Runs the rows one after another without letting them affect each other. The checks are EXPECTs,
// so a failing row is reported under its name and the rows after it still run.
void RunCases(const std::string& base_text, const std::vector<Case>& cases,
              const ResourceSchema& schema) {
  const boost::json::object base = Json(base_text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each row, because Run changes the object it is given. Without it the title added
    // by one row would still be there in the next, and `base` could not serve as the untouched
    // original in the failure check below.
    boost::json::object resource = base;
    const std::string error = Run(c.operations, resource, schema);
    // The expected text picks the branch, not the outcome of Run. A row that wants "mutability"
    // but succeeds arrives here with an empty error and fails the first comparison.
    if (!c.want.starts_with("{")) {
      EXPECT_EQ(error, c.want);
      // Holds a list of operations to all or nothing. For removing name and then id, the first
      // step is possible and the second is refused, and name must still be there afterwards.
      EXPECT_EQ(resource, base) << "a failed PATCH changed the resource";
      continue;
    }
    EXPECT_EQ(error, "");
    // Compared as JSON values, not as text: the order of an object's members does not matter,
    // while the order of an array's elements does. A new e-mail therefore has to be at the
    // expected position, but its type may come before or after its value. The serialized resource
    // is added to the failure message.
    EXPECT_EQ(resource, Json(c.want)) << boost::json::serialize(resource);
  }
}

// A fragment, not an object: it has no opening brace and ends in a comma, so at least one member
// has to follow it.
constexpr char kCore[] = R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"id":"1",)";
// The head of a user that has enterprise extension data. The expected results use it when an
// extension object is present and kCore when there is none, so the tables also check that the list
// of schemas follows the data. Being an array it is compared in order: the core URN first, then
// the extension's.
constexpr char kBoth[] =
    R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:User",)"
    R"("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],"id":"1",)";
// The only value of the base user with a primary member. Rows that make another value primary
// expect this one to stay with primary set to false, not to lose the member.
constexpr char kWork[] = R"({"value":"a@x.com","type":"work","primary":true})";
constexpr char kHome[] = R"({"value":"b@y.org","type":"home"})";

// `members` must not be empty and must not start with a comma, because both heads already end in
// one. The head comes directly after the brace, which the rows that swap heads in the finished
// text rely on.
std::string User(const std::string& members, const char* head = kCore) {
  return std::string("{") + head + members + "}";
}

// The base user with `members` in place of its userName, name and emails.
std::string Base(const std::string& rest = "") {
  // The first literal is made a std::string so that the + signs join text; two bare literals
  // cannot be added. `rest` lands after meta, the last member, and so has to bring its own leading
  // comma, as in `,"title":"T"`. Left empty, it gives the plain base user.
  return User(
      std::string(R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},)") +
      R"("emails":[)" + kWork + "," + kHome + R"(],"meta":{"resourceType":"User"})" + rest);
}

// The rows go from values that are taken, through ones that are dropped without an error, to ones
// that are refused. Whether a path is given matters for read-only attributes: an id inside a value
// without a path is ignored, while the same attribute named by a path is "mutability". An unknown
// attribute such as nosuch changes nothing either way, but a sub-attribute of the simple userName
// is "invalidPath".
TEST(ScimPatchApply, Add) {
  // Rows with extension data take the text of Base and call replace(1, length of kCore, kBoth):
  // position 1 is just behind the opening brace, so exactly the first head is swapped for the
  // longer one. For a list, a given value whose value sub-attribute is already there updates that
  // element: adding the home address again with type "other" changes its type and the list keeps
  // two elements. Values without that sub-attribute are compared whole, so of work, home, work two
  // remain.
  RunCases(
      Base(),
      {
          {"attributes without a path",
           R"([{"op":"add","value":{"title":"Guide","NICKNAME":"Babs"}}])",
           Base(R"(,"title":"Guide","nickName":"Babs")")},
          {"a simple attribute is replaced", R"([{"op":"add","path":"userName","value":"bj"}])",
           User(
               R"("userName":"bj","name":{"familyName":"Jensen","givenName":"Barbara"},"emails":[)" +
               std::string(kWork) + "," + kHome + R"(],"meta":{"resourceType":"User"})")},
          {"a value is appended",
           R"([{"op":"add","path":"emails","value":[{"value":"c@z.com","type":"other"}]}])",
           User(
               R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},"emails":[)" +
               std::string(kWork) + "," + kHome +
               R"(,{"value":"c@z.com","type":"other"}],"meta":{"resourceType":"User"})")},
          {"a value already there is not added twice",
           std::string(R"([{"op":"add","path":"emails","value":[)") + kHome + "]}]", Base()},
          {"a new primary value unsets the old one",
           R"([{"op":"add","path":"emails","value":[{"value":"c@z.com","primary":true}]}])",
           User(R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},)"
                R"("emails":[{"value":"a@x.com","type":"work","primary":false},)" +
                std::string(kHome) +
                R"(,{"value":"c@z.com","primary":true}],"meta":{"resourceType":"User"})")},
          {"a value with the same value sub-attribute is updated",
           R"([{"op":"add","path":"emails","value":[{"value":"b@y.org","type":"other"}]}])",
           User(
               R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},"emails":[)" +
               std::string(kWork) +
               R"(,{"value":"b@y.org","type":"other"}],"meta":{"resourceType":"User"})")},
          {"values without a value sub-attribute are told apart whole",
           R"([{"op":"add","path":"phoneNumbers","value":[{"type":"work"},{"value":null,"type":"home"},{"type":"work"}]}])",
           Base(R"(,"phoneNumbers":[{"type":"work"},{"value":null,"type":"home"}])")},
          {"a complex attribute keeps sub-attributes not given",
           R"([{"op":"add","path":"name","value":{"formatted":"Babs"}}])",
           User(
               R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara","formatted":"Babs"},"emails":[)" +
               std::string(kWork) + "," + kHome + R"(],"meta":{"resourceType":"User"})")},
          {"a sub-attribute", R"([{"op":"add","path":"name.givenName","value":"Babs"}])",
           User(
               R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Babs"},"emails":[)" +
               std::string(kWork) + "," + kHome + R"(],"meta":{"resourceType":"User"})")},
          {"a sub-attribute of a filtered value",
           R"([{"op":"add","path":"emails[type eq \"home\"].display","value":"Home"}])",
           User(
               R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},"emails":[)" +
               std::string(kWork) +
               R"(,{"value":"b@y.org","type":"home","display":"Home"}],"meta":{"resourceType":"User"})")},
          {"an extension object without a path",
           R"([{"op":"add","value":{"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"employeeNumber":"7"}}}])",
           Base(
               R"(,"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"employeeNumber":"7"})")
               .replace(1, std::string(kCore).size(), kBoth)},
          {"an extension attribute by its full path",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:employeeNumber","value":"7"}])",
           Base(
               R"(,"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"employeeNumber":"7"})")
               .replace(1, std::string(kCore).size(), kBoth)},
          {"a dateTime",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:hired","value":"2024-02-01T08:00:00+01:00"}])",
           Base(
               R"(,"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"hired":"2024-02-01T08:00:00+01:00"})")
               .replace(1, std::string(kCore).size(), kBoth)},
          {"an extension sub-attribute",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value","value":"m1"}])",
           Base(
               R"(,"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"manager":{"value":"m1"}})")
               .replace(1, std::string(kCore).size(), kBoth)},
          {"the extension's whole object by its URN",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User","value":{"costCenter":"9"}}])",
           Base(
               R"(,"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{"costCenter":"9"})")
               .replace(1, std::string(kCore).size(), kBoth)},
          {"a read-only attribute given as it is",
           R"([{"op":"add","value":{"id":"1","schemas":["x"]}}])", Base()},
          {"a filter of two types that matches nothing",
           R"([{"op":"add","path":"emails[type eq \"other\" or type eq \"x\"].display","value":"x"}])",
           "noTarget"},
          {"a read-only attribute", R"([{"op":"add","path":"id","value":"2"}])", "mutability"},
          {"a read-only sub-attribute",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.displayName","value":"x"}])",
           "mutability"},
          {"a read-only complex attribute",
           R"([{"op":"add","path":"meta","value":{"version":"2"}}])", "mutability"},
          {"a read-only multi-valued attribute",
           R"([{"op":"add","path":"groups","value":[{"value":"g"}]}])", "mutability"},
          {"a boolean of another type", R"([{"op":"add","path":"active","value":"yes"}])",
           "invalidValue"},
          {"an integer of another type", R"([{"op":"add","path":"loginCount","value":1.5}])",
           "invalidValue"},
          {"a sub-attribute of another type",
           R"([{"op":"add","path":"emails","value":[{"value":1}]}])", "invalidValue"},
          {"an unknown sub-attribute in a value is dropped",
           R"([{"op":"add","path":"name","value":{"nosuch":"x"}}])", Base()},
          {"two primary values",
           R"([{"op":"add","path":"emails","value":[{"value":"c","primary":true},{"value":"d","primary":true}]}])",
           "invalidValue"},
          {"a dateTime that is none",
           R"([{"op":"add","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:hired","value":"2024-13-01"}])",
           "invalidValue"},
          {"a complex attribute given a string", R"([{"op":"add","path":"name","value":"x"}])",
           "invalidValue"},
          {"without a path the value is not an object", R"([{"op":"add","value":"x"}])",
           "invalidValue"},
          {"an unknown attribute without a path is dropped",
           R"([{"op":"add","value":{"nosuch":"x"}}])", Base()},
          {"an unknown attribute changes nothing", R"([{"op":"add","path":"nosuch","value":"x"}])",
           Base()},
          {"an unknown sub-attribute changes nothing",
           R"([{"op":"add","path":"name.nosuch","value":"x"}])", Base()},
          {"an extension attribute without its URN is an unknown core one",
           R"([{"op":"add","path":"employeeNumber","value":"x"}])", Base()},
          {"a sub-attribute of a simple attribute",
           R"([{"op":"add","path":"userName.nosuch","value":"x"}])", "invalidPath"},
          {"a sub-attribute of a multi-valued attribute without a filter",
           R"([{"op":"add","path":"emails.value","value":"x"}])", "invalidPath"},
      },
      UserSchema());
}

// Replace differs from add mainly in lists and in what counts as removal. A list given by its path
// takes the place of the old one, and null or an empty list takes the attribute away, which for
// the required userName is "mutability". A complex attribute given without a path is still merged:
// a new givenName leaves familyName in place.
TEST(ScimPatchApply, Replace) {
  // Starts with a comma to follow other members. Where it comes right after `name`, which ends in
  // one, the rows use rest.substr(1) to drop the extra comma.
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  // Covers userName as well as the name object, and ends in a comma so that the emails can follow.
  const std::string name =
      R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},)";
  // A filter that picks an element and has nothing behind it replaces that element wholly: the
  // work address loses its primary member because the new value has none. With a sub-attribute
  // behind the filter only that one changes and primary stays. When nothing is picked, `type eq
  // "other"` adds an element with that type, whereas the `sw` comparison gives no definite value
  // to build from and ends in "noTarget".
  RunCases(
      Base(),
      {
          {"without a path: simple replaced, complex merged",
           R"([{"op":"replace","value":{"userName":"bj","name":{"givenName":"B"}}}])",
           User(R"("userName":"bj","name":{"familyName":"Jensen","givenName":"B"},"emails":[)" +
                std::string(kWork) + "," + kHome + "]" + rest)},
          {"a multi-valued attribute is replaced wholly",
           R"([{"op":"replace","path":"emails","value":[{"value":"z@z.com"}]}])",
           User(name + R"("emails":[{"value":"z@z.com"}])" + rest)},
          {"an attribute not there is added", R"([{"op":"replace","path":"title","value":"T"}])",
           Base(R"(,"title":"T")")},
          {"null unassigns", R"([{"op":"replace","path":"name","value":null}])",
           User(R"("userName":"bjensen","emails":[)" + std::string(kWork) + "," + kHome + "]" +
                rest)},
          {"an empty list unassigns", R"([{"op":"replace","path":"emails","value":[]}])",
           User(name + rest.substr(1))},
          {"the sub-attribute of the filtered values",
           R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"new@x.com"}])",
           User(name + R"("emails":[{"value":"new@x.com","type":"work","primary":true},)" + kHome +
                "]" + rest)},
          {"the filtered values wholly",
           R"([{"op":"replace","path":"emails[type eq \"work\"]","value":{"value":"w@x.com","type":"work"}}])",
           User(name + R"("emails":[{"value":"w@x.com","type":"work"},)" + kHome + "]" + rest)},
          {"a filter naming sub-attributes in another case",
           R"([{"op":"replace","path":"EMAILS[TYPE EQ \"WORK\"].VALUE","value":"new@x.com"}])",
           User(name + R"("emails":[{"value":"new@x.com","type":"work","primary":true},)" + kHome +
                "]" + rest)},
          {"primary moves to the filtered value",
           R"([{"op":"replace","path":"emails[type eq \"home\"].primary","value":true}])",
           User(name + R"("emails":[{"value":"a@x.com","type":"work","primary":false},)" +
                R"({"value":"b@y.org","type":"home","primary":true}])" + rest)},
          {"a filter that matches nothing makes the value it describes",
           R"([{"op":"replace","path":"emails[type eq \"other\"].value","value":"x"}])",
           User(name + R"("emails":[)" + kWork + "," + kHome + R"(,{"type":"other","value":"x"}])" +
                rest)},
          {"a filter on an attribute with no values makes the first",
           R"([{"op":"replace","path":"phoneNumbers[type eq \"work\"].value","value":"x"}])",
           Base(R"(,"phoneNumbers":[{"type":"work","value":"x"}])")},
          {"a filter that matches nothing by another operator",
           R"([{"op":"replace","path":"emails[type sw \"oth\"].value","value":"x"}])", "noTarget"},
          {"a read-only attribute", R"([{"op":"replace","path":"meta.resourceType","value":"x"}])",
           "mutability"},
          {"the id without a path is passed over", R"([{"op":"replace","value":{"id":"2"}}])",
           Base()},
          {"the id by its path", R"([{"op":"replace","path":"id","value":"2"}])", "mutability"},
          {"a required attribute made unassigned",
           R"([{"op":"replace","path":"userName","value":null}])", "mutability"},
          {"a value filter on a simple attribute",
           R"([{"op":"replace","path":"userName[value eq \"x\"]","value":"y"}])", "invalidPath"},
          {"a value filter naming an unknown sub-attribute",
           R"([{"op":"replace","path":"emails[nosuch eq \"x\"]","value":{}}])", "invalidPath"},
          {"an unknown sub-attribute after the filter changes nothing",
           R"([{"op":"replace","path":"emails[type eq \"work\"].nosuch","value":"x"}])", Base()},
          {"a filtered value replaced with a string",
           R"([{"op":"replace","path":"emails[type eq \"work\"]","value":"x"}])", "invalidValue"},
      },
      UserSchema());
}

// Removal goes upwards when it leaves something empty: taking both name parts removes name, and
// filtering out both e-mails removes emails. The required userName and the read-only meta are
// refused, and a missing path is "noTarget". An optional attribute that is not there is no error,
// but a filter that picks no element is.
TEST(ScimPatchApply, Remove) {
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  const std::string name =
      R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},)";
  // Kept as a string because two rows join it into their operations, once with an attribute name
  // behind it and once as the whole path.
  const std::string ext = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";
  // The two extension rows first add employeeNumber and then remove it or the whole extension, and
  // want the plain base user back. That covers both the extension object and its URN in the list
  // of schemas. In the row with values given, the element to remove is found by its value
  // sub-attribute alone, although the stored one also has a type.
  RunCases(
      Base(),
      {
          {"a sub-attribute", R"([{"op":"remove","path":"name.givenName"}])",
           User(R"("userName":"bjensen","name":{"familyName":"Jensen"},"emails":[)" +
                std::string(kWork) + "," + kHome + "]" + rest)},
          {"a complex attribute", R"([{"op":"remove","path":"name"}])",
           User(R"("userName":"bjensen","emails":[)" + std::string(kWork) + "," + kHome + "]" +
                rest)},
          {"the last sub-attribute unassigns the attribute",
           R"([{"op":"remove","path":"name.givenName"},{"op":"remove","path":"name.familyName"}])",
           User(R"("userName":"bjensen","emails":[)" + std::string(kWork) + "," + kHome + "]" +
                rest)},
          {"all values", R"([{"op":"remove","path":"emails"}])", User(name + rest.substr(1))},
          {"the filtered values", R"([{"op":"remove","path":"emails[type eq \"work\"]"}])",
           User(name + R"("emails":[)" + kHome + "]" + rest)},
          {"every value: the attribute goes",
           R"([{"op":"remove","path":"emails[type eq \"work\" or type eq \"home\"]"}])",
           User(name + rest.substr(1))},
          {"a sub-attribute of the filtered values",
           R"([{"op":"remove","path":"emails[type eq \"work\"].primary"}])",
           User(name + R"("emails":[{"value":"a@x.com","type":"work"},)" + kHome + "]" + rest)},
          {"the values given", R"([{"op":"remove","path":"emails","value":[{"value":"b@y.org"}]}])",
           User(name + R"("emails":[)" + kWork + "]" + rest)},
          {"an attribute not there", R"([{"op":"remove","path":"title"}])", Base()},
          {"the last extension attribute takes the extension away",
           R"([{"op":"add","path":")" + ext + R"(:employeeNumber","value":"7"},)" +
               R"({"op":"remove","path":")" + ext + R"(:employeeNumber"}])",
           Base()},
          {"the extension's whole object",
           R"([{"op":"add","path":")" + ext + R"(:employeeNumber","value":"7"},)" +
               R"({"op":"remove","path":")" + ext + R"("}])",
           Base()},
          {"without a path", R"([{"op":"remove"}])", "noTarget"},
          {"a filter that matches nothing",
           R"([{"op":"remove","path":"emails[type eq \"other\"]"}])", "noTarget"},
          {"a required attribute", R"([{"op":"remove","path":"userName"}])", "mutability"},
          {"a read-only attribute", R"([{"op":"remove","path":"meta"}])", "mutability"},
          {"a later operation fails: none applies",
           R"([{"op":"remove","path":"name"},{"op":"remove","path":"id"}])", "mutability"},
      },
      UserSchema());
}

// The examples of the protocol's PATCH section, on a group.
TEST(ScimPatchApply, GroupMembers) {
  // The object is left open, with no comma at the end. What follows is either a members list with
  // its own leading comma and the closing brace, or just the brace, as when all members are
  // removed.
  const std::string head =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":"g","displayName":"Tour Guides")";
  const std::string babs = R"({"value":"2819c223","display":"Babs Jensen"})";
  const std::string mandy = R"({"value":"902c246b","display":"Mandy Pepperidge"})";
  // Two members in a fixed order. Since arrays are compared in order, the rows also show that a
  // new member goes to the end and that removing one leaves the other where it is.
  const std::string base = head + R"(,"members":[)" + babs + "," + mandy + "]}";
  // Adding a member by its value alone leaves the stored display untouched, so the result is the
  // base. In the removal by value, "nobody" matches no member and is passed over while the other
  // one goes. The row that removes all and then adds "1" and "2" shows that an operation works on
  // the result of the one before it. An immutable value may come with a new member but cannot be
  // changed in an existing one.
  RunCases(
      base,
      {
          {"add a member",
           R"([{"op":"add","path":"members","value":[{"display":"James","$ref":"https://example.com/v2/Users/08e1d05d","value":"08e1d05d"}]}])",
           head + R"(,"members":[)" + babs + "," + mandy +
               R"(,{"display":"James","$ref":"https://example.com/v2/Users/08e1d05d","value":"08e1d05d"}]})"},
          {"add a member already there",
           R"([{"op":"add","path":"members","value":[{"value":"2819c223"}]}])", base},
          {"remove one member", R"([{"op":"remove","path":"members[value eq \"2819c223\"]"}])",
           head + R"(,"members":[)" + mandy + "]}"},
          {"remove all members", R"([{"op":"remove","path":"members"}])", head + "}"},
          {"remove members by value",
           R"([{"op":"remove","path":"members","value":[{"value":"902c246b"},{"value":"nobody"}]}])",
           head + R"(,"members":[)" + babs + "]}"},
          {"remove all, then add",
           R"([{"op":"remove","path":"members"},{"op":"add","path":"members","value":[{"value":"1"},{"value":"2"}]}])",
           head + R"(,"members":[{"value":"1"},{"value":"2"}]})"},
          {"replace all members", R"([{"op":"replace","path":"members","value":[{"value":"3"}]}])",
           head + R"(,"members":[{"value":"3"}]})"},
          {"replace the name", R"([{"op":"replace","value":{"displayName":"Guides"}}])",
           R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":"g","displayName":"Guides",)"
           R"("members":[)" +
               babs + "," + mandy + "]}"},
          {"an immutable sub-attribute with a value",
           R"([{"op":"replace","path":"members[value eq \"2819c223\"].value","value":"x"}])",
           "mutability"},
          {"a required attribute", R"([{"op":"remove","path":"displayName"}])", "mutability"},
      },
      GroupSchema());
}

// A user as a service that keeps only some attributes describes it: no
// givenName, title, locale, roles, addresses or manager, no display of an
// e-mail; an immutable userName.
const ResourceSchema& KeptUserSchema() {
  // Built on the first call and kept until the program ends, so the reference returned stays valid
  // for all callers. The designated initializers have to keep the order in which the struct
  // declares its fields, and a field not named takes its default. The id, schemas and meta of the
  // test users are not described here, yet the rows expect them to remain in the resource.
  static const ResourceSchema schema{
      .core = {.id = testing::kUserUrn,
               .name = "User",
               .attributes =
                   {
                       {.name = "userName", .required = true, .mutability = Mutability::kImmutable},
                       {.name = "name",
                        .type = Type::kComplex,
                        .sub_attributes = {{.name = "formatted"}, {.name = "familyName"}}},
                       {.name = "displayName"},
                       {.name = "active", .type = Type::kBoolean},
                       {.name = "emails",
                        .type = Type::kComplex,
                        .multi_valued = true,
                        .sub_attributes = {{.name = "value"},
                                           {.name = "type"},
                                           {.name = "primary", .type = Type::kBoolean}}},
                   }},
      .extensions = {{.id = testing::kEnterpriseUrn,
                      .name = "EnterpriseUser",
                      .attributes = {{.name = "employeeNumber"}}}},
  };
  return schema;
}

// Attributes, sub-attributes and extensions the description does not have
// are passed over in every operation, whatever their value, and the
// described ones given beside them are kept.
TEST(ScimPatchApply, PassesOverWhatTheDescriptionLacks) {
  const std::string ext = testing::kEnterpriseUrn;
  // An extension that KeptUserSchema does not list, in contrast to `ext`, which it does. The rows
  // use it as a key inside a value, as a whole path, and with an attribute name behind it.
  const std::string custom = "urn:ietf:params:scim:schemas:extension:CustomExtension:2.0:User";
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  // Puts userName in front and `rest` behind, so `members` needs no comma at either end. The
  // captures are by reference, which is enough because the lambda is used only inside this test.
  const auto user = [&](const std::string& members, const char* head = kCore) {
    return User(R"("userName":"bjensen",)" + members + rest, head);
  };
  // Has no comma at the end, unlike the fragment of the same name in the Replace and Remove tests;
  // the rows add it where they join the parts.
  const std::string name = R"("name":{"familyName":"Jensen"})";
  const std::string emails = R"("emails":[{"value":"a@x.com","type":"work"}])";
  const std::string base = user(name + "," + emails);
  // Being unknown excuses a name, not its syntax: the key "a b" is "invalidPath", and the
  // displayName given beside it is not applied either. The place of the unknown name matters too.
  // Behind the filter, as in `emails[type eq "work"].display`, it is passed over, but inside the
  // filter it is "invalidPath". A list value that has only unknown sub-attributes is dropped
  // whole, so no empty element is added. The immutable userName may be sent again with its present
  // value, and only a different one is refused.
  RunCases(
      base,
      {
          {"unknown core attributes beside a described one, without a path",
           R"([{"op":"replace","value":{"title":"Guide","locale":"en-US","roles":[{"value":"r"}],)"
           R"("addresses":[{"type":"work","streetAddress":"1 Main"}],"displayName":"Babs"}}])",
           user(name + "," + emails + R"(,"displayName":"Babs")")},
          {"unknown core attributes made null",
           R"([{"op":"replace","value":{"addresses":null,"title":null,"displayName":"Babs"}}])",
           user(name + "," + emails + R"(,"displayName":"Babs")")},
          {"unknown sub-attributes of a complex value",
           R"([{"op":"add","value":{"name":{"givenName":"Barbara","middleName":"J","formatted":"B J"}}}])",
           user(R"("name":{"familyName":"Jensen","formatted":"B J"},)" + emails)},
          {"unknown sub-attributes by their paths, without a path",
           R"([{"op":"Replace","value":{"name.givenName":"Barbara","name.familyName":"J","active":false}}])",
           user(R"("name":{"familyName":"J"},)" + emails + R"(,"active":false)")},
          {"unknown sub-attributes in the values of a list",
           R"([{"op":"replace","path":"emails","value":[{"value":"b@y.org","type":"home","display":"Home"}]}])",
           user(name + R"(,"emails":[{"value":"b@y.org","type":"home"}])")},
          {"a value of a list with nothing described is dropped",
           R"([{"op":"add","path":"emails","value":[{"display":"x"}]}])", base},
          {"unknown extensions by their URNs, without a path",
           R"([{"op":"add","value":{")" + custom +
               R"(":{"x":"1"},"urn:example:ext:1.0":{"y":2},"displayName":"Babs"}}])",
           user(name + "," + emails + R"(,"displayName":"Babs")")},
          {"an unknown attribute of a known extension",
           R"([{"op":"replace","value":{")" + ext +
               R"(":{"manager":{"value":"m"},"department":null,"employeeNumber":"7"}}}])",
           user(name + "," + emails + R"(,")" + ext + R"(":{"employeeNumber":"7"})", kBoth)},
          {"unknown attributes by their paths",
           R"([{"op":"add","path":"title","value":"Guide"},)"
           R"({"op":"replace","path":"name.givenName","value":"Barbara"},)"
           R"({"op":"replace","path":"title","value":null},)"
           R"({"op":"remove","path":"locale"},)"
           R"({"op":"replace","path":")" +
               ext +
               R"(:manager","value":{"value":"m"}},)"
               R"({"op":"remove","path":")" +
               ext +
               R"(:manager.value"},)"
               R"({"op":"add","path":")" +
               custom +
               R"(:x","value":[1,{"a":null}]},)"
               R"({"op":"remove","path":")" +
               custom + R"("}])",
           base},
          {"unknown attributes and sub-attributes behind value filters",
           R"([{"op":"add","path":"addresses[type eq \"work\"].streetAddress","value":"1 Main"},)"
           R"({"op":"remove","path":"addresses[type eq \"work\"]"},)"
           R"({"op":"replace","path":"emails[type eq \"work\"].display","value":"Work"}])",
           base},
          {"a described attribute in the same operations is kept",
           R"([{"op":"replace","path":"title","value":"Guide"},{"op":"replace","path":"displayName","value":"Babs"}])",
           user(name + "," + emails + R"(,"displayName":"Babs")")},
          {"an immutable attribute given as it is",
           R"([{"op":"replace","value":{"userName":"bjensen","title":"x"}}])", base},
          {"a path that is no path", R"([{"op":"add","path":"title x","value":"a"}])",
           "invalidPath"},
          {"a key that is no path", R"([{"op":"add","value":{"displayName":"B","a b":"x"}}])",
           "invalidPath"},
          {"a key with a broken value filter", R"([{"op":"add","value":{"emails[type eq":"x"}}])",
           "invalidPath"},
          {"a sub-attribute of a simple attribute",
           R"([{"op":"replace","path":"active.value","value":"x"}])", "invalidPath"},
          {"a value filter naming a sub-attribute not described",
           R"([{"op":"replace","path":"emails[display eq \"x\"].value","value":"y"}])",
           "invalidPath"},
          {"a boolean of another type beside unknown attributes",
           R"([{"op":"replace","value":{"title":"x","active":"yes"}}])", "invalidValue"},
          {"a list given a string", R"([{"op":"replace","value":{"emails":"x"}}])", "invalidValue"},
          {"a complex attribute given a string", R"([{"op":"replace","value":{"name":"x"}}])",
           "invalidValue"},
          {"an extension given a string", R"([{"op":"replace","value":{")" + ext + R"(":"x"}}])",
           "invalidValue"},
          {"a required attribute made unassigned",
           R"([{"op":"replace","value":{"title":"x","userName":null}}])", "mutability"},
          {"an immutable attribute changed", R"([{"op":"replace","path":"userName","value":"bj"}])",
           "mutability"},
      },
      KeptUserSchema());
}

// Read-only attributes and sub-attributes that come inside a value are the
// client's copy of what it read: passed over, for add and replace alike. A
// path that names one is still refused when it would change it.
TEST(ScimPatchApply, ReadOnlyValuesSentBackArePassedOver) {
  const std::string ext = testing::kEnterpriseUrn;
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  // Each resource made here has a manager, so the head with both schemas is fixed. `more` is put
  // between userName and the extension and has to start with a comma.
  const auto user = [&](const std::string& manager, const std::string& more = "") {
    return User(R"("userName":"bjensen")" + more + R"(,")" + ext + R"(":{"manager":)" + manager +
                    "}" + rest,
                kBoth);
  };
  // The value is writable and displayName is read-only. Sending both therefore has to change one
  // and leave the other, which shows that read-only members are dropped one by one and not
  // together with the object around them.
  const std::string boss = R"({"value":"m","displayName":"Boss"})";
  const std::string base = user(boss);
  // Both kinds run through the same rows with the same expected results. The values named without
  // a path are single or complex ones, for which add and replace come to the same here.
  for (const char* op : {"add", "replace"}) {
    SCOPED_TRACE(op);
    // The start shared by the operations: for add it is `[{"op":"add",`. A row continues with a
    // path or a value and closes the object and the list itself.
    const std::string kind = std::string(R"([{"op":")") + op + R"(",)";
    // With the manager sent as value "n" and displayName "Other", the result has "n" and still
    // "Boss". Keys that are paths count as part of the value, so the key for the manager's
    // displayName is passed over, while the same path in the operation's own path member is
    // "mutability". The filter key on groups is also passed over, although the user has no groups
    // for it to pick from.
    RunCases(
        base,
        {
            {"read-only attributes beside a writable one, without a path",
             kind +
                 R"("value":{"id":"2","meta":{"resourceType":"Group","version":"W/\"1\""},)"
                 R"("groups":[{"value":"g","display":"G"}],"schemas":["x"],"displayName":"B"}}])",
             user(boss, R"(,"displayName":"B")")},
            {"a read-only sub-attribute in an extension's object",
             kind + R"("value":{")" + ext +
                 R"(":{"manager":{"value":"n","displayName":"Other"}}}}])",
             user(R"({"value":"n","displayName":"Boss"})")},
            {"a read-only sub-attribute in the extension's object given by its URN",
             kind + R"("path":")" + ext +
                 R"(","value":{"manager":{"value":"n","displayName":"Other"}}}])",
             user(R"({"value":"n","displayName":"Boss"})")},
            {"read-only ones by path keys",
             kind + R"("value":{"meta.version":"x",")" + ext +
                 R"(:manager.displayName":"y","groups[value eq \"g\"].display":"z"}}])",
             base},
            {"the id by its path", kind + R"("path":"id","value":"2"}])", "mutability"},
            {"the groups by their path", kind + R"("path":"groups","value":[{"value":"g"}]}])",
             "mutability"},
            {"a read-only sub-attribute by its path",
             kind + R"("path":")" + ext + R"(:manager.displayName","value":"y"}])", "mutability"},
            {"a read-only complex attribute by its path",
             kind + R"("path":"meta","value":{"version":"2"}}])", "mutability"},
        },
        UserSchema());
  }
}

// Members sent with the display and $ref a client read back: the same for
// a group whose members have those read-only as for one whose members have
// no display at all, and for add as for replace.
TEST(ScimPatchApply, MembersWithWhatTheServiceFillsIn) {
  // Builds a group schema that differs from another one only in what a member consists of. The
  // list is taken by value and moved into the result, so each call has a list of its own and the
  // attributes passed in below can be used again.
  const auto group = [](std::vector<Attribute> member_subs) {
    return ResourceSchema{.core = {.id = "urn:ietf:params:scim:schemas:core:2.0:Group",
                                   .name = "Group",
                                   .attributes = {{.name = "displayName", .required = true},
                                                  {.name = "members",
                                                   .type = Type::kComplex,
                                                   .multi_valued = true,
                                                   .sub_attributes = std::move(member_subs)}}}};
  };
  // Immutable means that it can be given when a member is made but not changed later. In the rows
  // below it is the one part of a sent member that ends up in the resource.
  const Attribute value{.name = "value", .mutability = Mutability::kImmutable};
  const Attribute ref{.name = "$ref",
                      .type = Type::kReference,
                      .mutability = Mutability::kReadOnly,
                      .reference_types = {"User"}};
  // Knows display and $ref but as read-only, so they are dropped from a sent value because of
  // their mutability.
  const ResourceSchema shown =
      group({value, ref, {.name = "display", .mutability = Mutability::kReadOnly}});
  // Has neither display nor $ref, so the same two are dropped as unknown. The extra type is
  // described here but no row sends it.
  const ResourceSchema bare = group({value, {.name = "type"}});
  const std::string head =
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"id":"g","displayName":"Guides")";
  const auto members = [&](const std::string& list) {
    return head + R"(,"members":[)" + list + "]}";
  };
  // A member as a client would send it back after reading. Under both schemas only `{"value":"3"}`
  // may be left of it.
  const std::string three = R"({"value":"3","display":"C","$ref":"https://h/v2/Users/3"})";
  // Iterates over pointers, which saves copying the schemas and lets the trace below tell by
  // address which one is in use.
  for (const ResourceSchema* schema : {&shown, &bare}) {
    SCOPED_TRACE(schema == &shown ? "display and $ref read-only" : "no display");
    // A filter that picks no member makes one: `value eq "3"` with only a display given leaves
    // `{"value":"3"}`, since the display is dropped and the comparison supplies the value. If the
    // path names the compared sub-attribute itself and gives "4", the new member gets "4"; this is
    // no change of an immutable value, because the member did not exist before. A sent member with
    // nothing but a display has nothing left and is not added.
    RunCases(
        members(R"({"value":"1"},{"value":"2"})"),
        {
            {"add", R"([{"op":"add","path":"members","value":[)" + three + "]}]",
             members(R"({"value":"1"},{"value":"2"},{"value":"3"})")},
            {"replace", R"([{"op":"replace","path":"members","value":[)" + three + "]}]",
             members(R"({"value":"3"})")},
            {"replace without a path, as a whole group is written",
             R"([{"op":"replace","value":{"displayName":"Guides","members":[)" + three + "]}}]",
             members(R"({"value":"3"})")},
            {"add a member already there",
             R"([{"op":"add","path":"members","value":[{"value":"1","display":"A"}]}])",
             members(R"({"value":"1"},{"value":"2"})")},
            {"replace a filtered member wholly",
             R"([{"op":"replace","path":"members[value eq \"1\"]","value":{"value":"1","display":"A"}}])",
             members(R"({"value":"1"},{"value":"2"})")},
            {"a member with nothing else",
             R"([{"op":"add","path":"members","value":[{"display":"A"}]}])",
             members(R"({"value":"1"},{"value":"2"})")},
            {"a member made through a filter that picks none",
             R"([{"op":"add","path":"members[value eq \"3\"]","value":{"display":"C"}}])",
             members(R"({"value":"1"},{"value":"2"},{"value":"3"})")},
            {"the immutable value given wins over the one compared",
             R"([{"op":"replace","path":"members[value eq \"3\"].value","value":"4"}])",
             members(R"({"value":"1"},{"value":"2"},{"value":"4"})")},
            {"remove members given with their display",
             R"([{"op":"remove","path":"members","value":[{"value":"1","display":"A"}]}])",
             members(R"({"value":"2"})")},
        },
        *schema);
  }
}

// A boolean attribute takes true and false also as texts, in any letter
// case, and keeps them as booleans.
TEST(ScimPatchApply, BooleansAsTexts) {
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  // `more` follows the e-mails and starts with a comma. The user has no name here, as the rows
  // change only booleans and a title.
  const auto user = [&](const std::string& more) {
    return User(R"("userName":"bjensen","emails":[)" + std::string(kWork) + "," + kHome + "]" +
                more + rest);
  };
  // Starts with active set to true, so that turning it off shows in the result. For "TRUE" the
  // result has to equal this base, which it does only if a boolean is stored: the JSON text "TRUE"
  // and the boolean true are not equal.
  const std::string base = user(R"(,"active":true)");
  // Only the two words are taken, with no blanks around them; "yes", "1", the number 1 and an
  // empty text are "invalidValue". The row with primary given as "True" in a new e-mail expects
  // the work address to be set to false, so the text has to count as true for the rule of one
  // primary value as well. Title is a string attribute and keeps "False" as text.
  RunCases(
      base,
      {
          {"False by its path", R"([{"op":"Replace","path":"active","value":"False"}])",
           user(R"(,"active":false)")},
          {"TRUE by its path", R"([{"op":"replace","path":"active","value":"TRUE"}])", base},
          {"false without a path", R"([{"op":"replace","value":{"active":"false"}}])",
           user(R"(,"active":false)")},
          {"a sub-attribute behind a value filter",
           R"([{"op":"replace","path":"emails[type eq \"work\"].primary","value":"fAlSe"}])",
           User(
               R"("userName":"bjensen","emails":[{"value":"a@x.com","type":"work","primary":false},)" +
               std::string(kHome) + R"(],"active":true)" + rest)},
          {"a sub-attribute of a value in a list",
           R"([{"op":"add","path":"emails","value":[{"value":"c@z.com","primary":"True"}]}])",
           User(
               R"("userName":"bjensen","emails":[{"value":"a@x.com","type":"work","primary":false},)" +
               std::string(kHome) + R"(,{"value":"c@z.com","primary":true}],"active":true)" +
               rest)},
          {"yes", R"([{"op":"replace","path":"active","value":"yes"}])", "invalidValue"},
          {"1 as a text", R"([{"op":"replace","path":"active","value":"1"}])", "invalidValue"},
          {"1", R"([{"op":"replace","path":"active","value":1}])", "invalidValue"},
          {"an empty text", R"([{"op":"replace","path":"active","value":""}])", "invalidValue"},
          {"true with blanks", R"([{"op":"replace","path":"active","value":" true"}])",
           "invalidValue"},
          {"a text on a string attribute stays a text",
           R"([{"op":"replace","path":"title","value":"False"}])",
           user(R"(,"active":true,"title":"False")")},
      },
      UserSchema());
}

// The members of a value without a path may be paths, each applied as the
// operation with that path.
TEST(ScimPatchApply, PathKeysWithoutAPath) {
  const std::string ext = testing::kEnterpriseUrn;
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  const std::string emails = R"("emails":[)" + std::string(kWork) + "," + kHome + "]";
  // Takes the name object and the e-mail member apart, because a row changes one or the other.
  // `more` brings its own leading comma, and a row with extension data passes kBoth as the head.
  const auto user = [&](const std::string& name, const std::string& list,
                        const std::string& more = "", const char* head = kCore) {
    return User(R"("userName":"bjensen","name":)" + name + "," + list + more + rest, head);
  };
  // Only the object here, without its key; `user` writes the key in front of it.
  const std::string name = R"({"familyName":"Jensen","givenName":"Barbara"})";
  // A key gives the same outcome as that path would: a filter on the simple userName is
  // "invalidPath", and a filter that picks nothing makes a new element. Inside an extension's
  // object the keys are relative to it, so "manager.value" there sets the manager of that
  // extension. At the top level employeeNumber without its URN is looked up among the core
  // attributes, is unknown, and changes nothing.
  RunCases(
      Base(),
      {
          {"dotted keys beside a plain one",
           R"([{"op":"Replace","value":{"name.givenName":"Babs","active":false}}])",
           user(R"({"familyName":"Jensen","givenName":"Babs"})", emails, R"(,"active":false)")},
          {"keys in another letter case", R"([{"op":"add","value":{"NAME.GIVENNAME":"Babs"}}])",
           user(R"({"familyName":"Jensen","givenName":"Babs"})", emails)},
          {"a URN-qualified key",
           R"([{"op":"replace","value":{")" + ext + R"(:employeeNumber":"7"}}])",
           user(name, emails, R"(,")" + ext + R"(":{"employeeNumber":"7"})", kBoth)},
          {"a key with a value filter",
           R"([{"op":"replace","value":{"emails[type eq \"work\"].value":"w@x.com"}}])",
           user(name, R"("emails":[{"value":"w@x.com","type":"work","primary":true},)" +
                          std::string(kHome) + "]")},
          {"a key with a value filter that picks nothing",
           R"([{"op":"add","value":{"emails[type eq \"other\"].value":"o@x.com"}}])",
           user(name, R"("emails":[)" + std::string(kWork) + "," + kHome +
                          R"(,{"type":"other","value":"o@x.com"}])")},
          {"a dotted key in an extension's object",
           R"([{"op":"add","value":{")" + ext + R"(":{"manager.value":"m"}}}])",
           user(name, emails, R"(,")" + ext + R"(":{"manager":{"value":"m"}})", kBoth)},
          {"a key with a value filter on a simple attribute",
           R"([{"op":"replace","value":{"userName[value eq \"x\"]":"y"}}])", "invalidPath"},
          {"a key naming an extension attribute without its URN",
           R"([{"op":"replace","value":{"employeeNumber":"7"}}])", Base()},
      },
      UserSchema());
}

// add and replace through a value filter that picks no value make the value
// the filter describes when it is "eq" comparisons joined by "and"; other
// filters, and remove, find no target.
TEST(ScimPatchApply, ValueFilterThatPicksNothing) {
  const std::string rest = R"(,"meta":{"resourceType":"User"})";
  const std::string head =
      R"("userName":"bjensen","name":{"familyName":"Jensen","givenName":"Barbara"},)";
  // The element made by the filter is expected behind the existing ones. `work` can be given when
  // the new element also changes the first e-mail, which happens when it becomes primary.
  const auto with = [&](const std::string& added, const std::string& work = kWork) {
    return User(head + R"("emails":[)" + work + "," + kHome + "," + added + "]" + rest);
  };
  // What is left of the work address once another value has become primary: the member stays and
  // turns false.
  const std::string unset = R"({"value":"a@x.com","type":"work","primary":false})";
  // add "c" through `path`
  const auto add = [](const std::string& path) {
    // The path goes into a JSON string as it is, so quotes inside a filter have to arrive already
    // escaped. The rows write them as \" in raw literals, which keep the backslash.
    return R"([{"op":"add","path":")" + path + R"(","value":"c"}])";
  };
  // Each comparison supplies one sub-attribute and the operation's value is laid over them. `type
  // eq "other" and primary eq true` with "c" for value makes an element with all three, and being
  // primary it turns the work address to false. What is given wins over what is compared: `value
  // eq "c"` with "d" makes "d". Filters that leave the value open (or, ne, not, pr, co, eq null),
  // and two different values for one type, are "noTarget"; so is giving null, which would leave
  // nothing to make. For the read-only groups the answer is "mutability".
  RunCases(
      Base(),
      {
          {"add a sub-attribute to an attribute with no values",
           R"([{"op":"add","path":"phoneNumbers[type eq \"mobile\"].value","value":"+1"}])",
           Base(R"(,"phoneNumbers":[{"type":"mobile","value":"+1"}])")},
          {"the value made is found by the next operation",
           R"([{"op":"add","path":"phoneNumbers[type eq \"mobile\"].value","value":"+1"},)"
           R"({"op":"replace","path":"phoneNumbers[type eq \"mobile\"].value","value":"+2"}])",
           Base(R"(,"phoneNumbers":[{"type":"mobile","value":"+2"}])")},
          {"names in another letter case take the schema's spelling",
           R"([{"op":"replace","path":"EMAILS[TYPE eq \"other\"].VALUE","value":"c"}])",
           with(R"({"type":"other","value":"c"})")},
          {"comparisons joined by and",
           R"([{"op":"add","path":"emails[type eq \"other\" and primary eq true].value","value":"c"}])",
           with(R"({"type":"other","primary":true,"value":"c"})", unset)},
          {"grouped comparisons joined by and, with a whole value",
           R"([{"op":"add","path":"emails[(type eq \"other\" and display eq \"O\") and value eq \"c\"]","value":{}}])",
           with(R"({"type":"other","display":"O","value":"c"})")},
          {"replace with a whole value keeps the comparisons",
           R"([{"op":"replace","path":"emails[type eq \"other\"]","value":{"value":"c"}}])",
           with(R"({"type":"other","value":"c"})")},
          {"add with a whole value giving a compared sub-attribute",
           R"([{"op":"add","path":"emails[type eq \"other\"]","value":{"value":"c","type":"home"}}])",
           with(R"({"type":"home","value":"c"})")},
          {"a whole value merged over the comparisons",
           R"([{"op":"replace","path":"emails[type eq \"other\"]","value":{"value":"c","type":"home"}}])",
           with(R"({"type":"home","value":"c"})")},
          {"a sub-attribute that is also compared",
           R"([{"op":"add","path":"emails[value eq \"c\"].value","value":"d"}])",
           with(R"({"value":"d"})")},
          {"a value of another type",
           R"([{"op":"add","path":"emails[type eq \"other\"].primary","value":"x"}])",
           "invalidValue"},
          // other filters that pick nothing
          {"or", add(R"(emails[type eq \"a\" or type eq \"b\"].value)"), "noTarget"},
          {"and with an or inside",
           add(R"(emails[value eq \"c\" and (type eq \"a\" or type eq \"b\")].value)"), "noTarget"},
          {"ne", add(R"(emails[type ne \"work\" and type ne \"home\"].value)"), "noTarget"},
          {"not", add("emails[not (type pr)].value"), "noTarget"},
          {"pr", add("phoneNumbers[type pr].value"), "noTarget"},
          {"co", add(R"(phoneNumbers[type co \"mob\"].value)"), "noTarget"},
          {"eq null", add("phoneNumbers[type eq null].value"), "noTarget"},
          {"two values for one sub-attribute",
           add(R"(phoneNumbers[type eq \"a\" and type eq \"b\"].value)"), "noTarget"},
          {"a null value",
           R"([{"op":"replace","path":"phoneNumbers[type eq \"a\"].value","value":null}])",
           "noTarget"},
          {"remove", R"([{"op":"remove","path":"phoneNumbers[type eq \"mobile\"]"}])", "noTarget"},
          {"remove a sub-attribute",
           R"([{"op":"remove","path":"emails[type eq \"other\"].value"}])", "noTarget"},
          {"a read-only attribute",
           R"([{"op":"add","path":"groups[value eq \"g\"].display","value":"G"}])", "mutability"},
      },
      UserSchema());
}

// Merges of long lists: every value given is looked for among the values
// already there (and those given before it), and the first one that is the
// same takes its sub-attributes; a value found nowhere is appended.
TEST(ScimPatchApply, LongListsMergeEachValueOnce) {
  // Sized so that the way of searching shows: adding 50000 values to 50000 by comparing each pair
  // would take up to 2.5 billion comparisons. A change that goes back to scanning the list for
  // each value will be felt as a very slow test.
  constexpr int kCount = 50000;
  // With no members the key is left out altogether and not written as an empty list, because a
  // list that loses its last value is expected to disappear from the resource.
  const auto group = [](const std::string& members) {
    return R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"g")" +
           (members.empty() ? std::string() : R"(,"members":[)" + members + "]") + "}";
  };
  // The members made by `item(i)` for i in [first, last), comma separated.
  const auto members = [](int first, int last, const std::function<std::string(int)>& item) {
    std::string out;
    // The comma goes before each item but the first, so a range has none at its ends and two
    // ranges can be joined with one comma. An empty range gives an empty text.
    for (int i = first; i < last; ++i) out += (i == first ? "" : ",") + item(i);
    return out;
  };
  // Only the key, as in `{"value":"m7"}`. It names the same member as `shown` does for the same
  // number.
  const auto plain = [](int i) { return R"({"value":"m)" + std::to_string(i) + R"("})"; };
  // The same key with a display added, so merging it over a plain member can be seen in the
  // result.
  const auto shown = [](int i) {
    return R"({"value":"m)" + std::to_string(i) + R"(","display":"d)" + std::to_string(i) + R"("})";
  };
  // Has no value sub-attribute, so two of these are the same only when they are equal as a whole.
  const auto unkeyed = [](int i) { return R"({"display":"d)" + std::to_string(i) + R"("})"; };
  const auto op = [](const char* kind, const std::string& value_list) {
    return std::string(R"([{"op":")") + kind + R"(","path":"members","value":[)" + value_list +
           "]}]";
  };
  // Carries its own base, since the lists to start from differ between these cases, and has no
  // place for an error because they are all expected to succeed. That is why RunCases is not used
  // for them.
  struct LongCase {
    std::string name, base, operations, want;
  };
  // The ranges that start here overlap the stored members by half: of the 50000 values from 25000
  // to 74999, the first 25000 are already there and the others are new.
  const int half = kCount / 2;
  // For replace, 100000 values are sent for 50000 keys, the plain ones first. Each later one
  // merges into the earlier one with its key, so 50000 members remain, each with a display, and
  // the three old ones are not kept as such. For add, members 0 to 24999 stay plain, 25000 to
  // 49999 gain a display, and 50000 to 74999 are appended. For remove, the values from 50000 on
  // match nothing and are passed over, which leaves members 0 to 24999.
  const std::vector<LongCase> cases = {
      {"replace: each value given twice is kept once, with the later sub-attributes",
       group(members(0, 3, plain)),
       op("replace", members(0, kCount, plain) + "," + members(0, kCount, shown)),
       group(members(0, kCount, shown))},
      {"add: values there take the sub-attributes, the others are appended in order",
       group(members(0, kCount, plain)), op("add", members(half, kCount + half, shown)),
       group(members(0, half, plain) + "," + members(half, kCount + half, shown))},
      {"add: values without a value sub-attribute are told apart whole",
       group(members(0, kCount, unkeyed)), op("add", members(half, kCount + half, unkeyed)),
       group(members(0, kCount + half, unkeyed))},
      {"remove: the values listed go, the others stay in order", group(members(0, kCount, shown)),
       op("remove", members(half, kCount + half, plain)), group(members(0, half, shown))},
      {"remove: every value listed", group(members(0, kCount, plain)),
       op("remove", members(0, kCount, plain)), group("")},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object resource = Json(c.base);
    // The qualifier is needed: a TEST body is a member of a class derived from the test
    // framework's Test, which has a Run of its own that would be found first. The ASSERT ends the
    // whole test at the first refusal, so the comparison below is made only on a resource that was
    // changed.
    ASSERT_EQ(scim::Run(c.operations, resource, GroupSchema()), "");
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print both values on a
    // failure; here these can be lists of tens of thousands of members.
    EXPECT_TRUE(resource == Json(c.want));
  }
}

// A merge may change the key of the value it merges into (sub-attribute
// names are matched without regard to case): a later value is the same as
// the changed one by its new key, and no longer by the old.
TEST(ScimPatchApply, MergedValueIsFoundByItsNewKey) {
  // In the first row the value given as "a" finds the first e-mail, and its second member VALUE
  // then turns that key into "b". The next value, "b", has to find this element and give it its
  // type, while the following "a" matches nothing any more and is appended. In the second row "c"
  // becomes "a", so two elements have that key and the earlier one in the list takes the type.
  // JSON keys are compared with their letter case, so the expected text has to spell VALUE as the
  // merge leaves it.
  RunCases(
      User(R"("userName":"u","emails":[{"value":"a"},{"value":"c"}])"),
      {
          {"the second value given finds the first one's new key",
           R"([{"op":"add","path":"emails","value":[{"value":"a","VALUE":"b"},{"value":"b","type":"home"},{"value":"a","type":"work"}]}])",
           User(R"("userName":"u","emails":[{"value":"b","type":"home"},{"value":"c"},)"
                R"({"value":"a","type":"work"}])")},
          {"a value changed to the key of an earlier one comes after it",
           R"([{"op":"add","path":"emails","value":[{"value":"c","VALUE":"a"},{"value":"a","type":"home"}]}])",
           User(R"("userName":"u","emails":[{"value":"a","type":"home"},{"VALUE":"a"}])")},
      },
      UserSchema());
}

// ParsePatch gets no schema, so what it refuses here lies in the shape of the message and the
// syntax of paths. A name such as "a" is accepted as a path, and the operation with it fails only
// because its value is missing.
TEST(ScimPatchParse, Refused) {
  // Hides the Case of the apply tests inside this function; these rows have a whole request body
  // and no resource.
  struct Case {
    std::string body, scim_type;
  };
  // Just the member, without braces or a comma. The rows add both, so that the ones about a
  // missing or wrong schemas member can leave it out and write the body by hand.
  const std::string schemas = R"("schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"])";
  // The kinds of refusal are kept apart. A body, schemas, Operations or op of the wrong form is
  // "invalidSyntax"; add or replace without a value is "invalidValue"; remove without a path is
  // "noTarget". A path that is there but empty, not a string or malformed is "invalidPath", so an
  // empty path is not treated like an absent one.
  const Case cases[] = {
      {"[]", "invalidSyntax"},
      {R"({"Operations":[{"op":"add","value":{}}]})", "invalidSyntax"},
      {R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"Operations":[{"op":"add","value":{}}]})",
       "invalidSyntax"},
      {"{" + schemas + "}", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":[]})", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":{"op":"add"}})", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":["add"]})", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":[{"op":"move","path":"a","value":1}]})", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":[{"path":"a","value":1}]})", "invalidSyntax"},
      {"{" + schemas + R"(,"Operations":[{"op":"add","path":"a"}]})", "invalidValue"},
      {"{" + schemas + R"(,"Operations":[{"op":"replace"}]})", "invalidValue"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove"}]})", "noTarget"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":""}]})", "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":3}]})", "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":"emails[type eq"}]})",
       "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":"emails[type eq \"w\"]x"}]})",
       "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":"emails[type eq \"w\"].1x"}]})",
       "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":"a b"}]})", "invalidPath"},
      {"{" + schemas + R"(,"Operations":[{"op":"remove","path":"emails[type[x pr]]"}]})",
       "invalidPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The bodies are all well-formed JSON, even `[]`, so boost::json::parse lets them through and
    // the refusal has to come from ParsePatch.
    auto ops = ParsePatch(boost::json::parse(c.body));
    // An ASSERT because the lines below read the error, which is there only if parsing was
    // refused. It ends the test, so the rows after it are not run.
    ASSERT_FALSE(ops.Ok());
    EXPECT_EQ(ops.Err().scim_type, c.scim_type);
    // The HTTP status is the same for the different scimTypes, so a client has to tell these
    // refusals apart by the scimType.
    EXPECT_EQ(ops.Err().status, 400);
  }
}

TEST(ScimPatchParse, Operations) {
  // The member names and the op values are written in mixed letter case on purpose of the check:
  // SCHEMAS, operations, OP and "REMOVE" all have to be recognized. The three operations cover a
  // path with a filter and a sub-attribute, a path with a URN, and no path at all.
  auto ops = ParsePatch(boost::json::parse(
      R"({"SCHEMAS":["urn:ietf:params:scim:api:messages:2.0:PatchOp"],"operations":[
           {"OP":"Add","Path":"emails[type eq \"work\"].value","VALUE":"x"},
           {"op":"REMOVE","path":"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager"},
           {"op":"replace","value":{"title":"t"}}]})"));
  ASSERT_TRUE(ops.Ok()) << ops.Err().detail;
  // Has to hold before the elements are read by index below, as operator[] on a container does not
  // check the range.
  ASSERT_EQ(ops->size(), 3u);
  // A reference into the list held by `ops`, so it is good only as long as `ops` is neither
  // changed nor destroyed.
  const PatchOperation& add = (*ops)[0];
  EXPECT_EQ(add.op, PatchKind::kAdd);
  ASSERT_TRUE(add.path.has_value());
  EXPECT_EQ(add.path->attr.name, "emails");
  ASSERT_TRUE(add.path->filter.has_value());
  // The filter is checked through its text form, which saves walking its tree. The backslashes of
  // the request belong to the JSON string and are gone after parsing, so plain quotes are expected
  // here.
  EXPECT_EQ(ToString(*add.path->filter), R"(type eq "work")");
  // The part behind the closing bracket is kept separately from the filter and from the attribute
  // name: `emails`, `type eq "work"` and `value` come from one path.
  EXPECT_EQ(add.path->sub, "value");
  EXPECT_EQ(add.value, boost::json::value("x"));
  EXPECT_EQ((*ops)[1].op, PatchKind::kRemove);
  // The URN itself has colons and, in "2.0", a dot. Only the last colon here parts it from the
  // attribute name, and the dot must not be taken for the start of a sub-attribute.
  EXPECT_EQ((*ops)[1].path->attr.urn, "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User");
  EXPECT_EQ((*ops)[1].path->attr.name, "manager");
  // A remove without a value leaves the optional empty, which keeps it apart from one that lists
  // the values to take out.
  EXPECT_FALSE((*ops)[1].value.has_value());
  EXPECT_EQ((*ops)[2].op, PatchKind::kReplace);
  // An absent path is likewise an empty optional and not an empty path. The keys of the value,
  // here title, then say what to change.
  EXPECT_FALSE((*ops)[2].path.has_value());
}

}  // namespace
}  // namespace zandrel::scim
