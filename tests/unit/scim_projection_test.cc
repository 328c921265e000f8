/*
 * Runs a sample user through ParseProjection and Project and checks which attributes are left for
 * a pair of attributes and excludedAttributes lists. The first test flattens each result to a set
 * of leaf paths and compares it with the wanted set, so it sees presence but not values. The
 * second looks at values and at a member the schema does not describe. The last covers lists that
 * must fail to parse, so it never gets as far as Project.
 */
#include "scim/engine/projection.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "scim_sample.h"

namespace zandrel::scim {
namespace {

using testing::Json;
using testing::SampleUser;
using testing::UserSchema;

constexpr char kExt[] = "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User";

// The paths of a projected resource's leaves, "name.givenName",
// "emails.value", "<extension URN>:manager.value", each once.
std::set<std::string> Leaves(const boost::json::value& v, const std::string& prefix) {
  std::set<std::string> out;
  // An empty object adds no leaf, so a complex attribute left behind as {} would not show up in
  // the set.
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      const std::string key(m.key());
      // Only the step straight below the extension's URN takes ":". Further down the prefix is
      // longer than kExt, so "." is used again: "<URN>:manager", then "<URN>:manager.value".
      const std::string path = prefix.empty() ? key : prefix + (prefix == kExt ? ":" : ".") + key;
      auto inner = Leaves(m.value(), path);
      out.insert(inner.begin(), inner.end());
    }
    return out;
  }
  // Elements of an array of objects share the array's path, so the sample's two emails fold into
  // one "emails.value", and "emails.primary" appears although just the first email has it. An
  // empty array, or one of plain values such as "schemas", is a leaf itself.
  if (const auto* a = v.if_array(); a != nullptr && !a->empty() && a->front().is_object()) {
    for (const auto& e : *a) {
      auto inner = Leaves(e, prefix);
      out.insert(inner.begin(), inner.end());
    }
    return out;
  }
  out.insert(prefix);
  return out;
}

TEST(ScimProjection, Cases) {
  const std::string ext = kExt;
  const std::set<std::string> base = {"schemas", "id"};
  auto with = [&](std::set<std::string> more) {
    more.insert(base.begin(), base.end());
    return more;
  };
  // The sample's leaves less password and nickName. Attributes the sample has no value for, such
  // as phoneNumbers, are absent too, while userType stays because an empty string is still a
  // value.
  const std::set<std::string> defaults = with({
      "externalId",
      "userName",
      "name.formatted",
      "name.familyName",
      "name.givenName",
      "displayName",
      "title",
      "userType",
      "active",
      "loginCount",
      "emails.value",
      "emails.type",
      "emails.primary",
      "meta.resourceType",
      "meta.created",
      "meta.lastModified",
      ext + ":employeeNumber",
      ext + ":costCenter",
      ext + ":manager.value",
      ext + ":manager.displayName",
  });
  auto without = [&](std::initializer_list<std::string> gone) {
    std::set<std::string> out = defaults;
    for (const std::string& g : gone) out.erase(g);
    return out;
  };
  struct Case {
    std::string attributes, excluded;
    std::set<std::string> want;
  };
  // An unknown but well-formed name is no error: it selects or removes nothing. In the last case
  // both lists apply: "name,title" picks four leaves, then the exclusion takes name.formatted away
  // and three remain.
  const Case cases[] = {
      // by default: neither "never" (password) nor "request" (nickName)
      {"", "", defaults},
      {"userName", "", with({"userName"})},
      {" USERNAME , title ", "", with({"userName", "title"})},
      {"nickName", "", with({"nickName"})},
      {"password", "", base},
      {"name", "", with({"name.formatted", "name.familyName", "name.givenName"})},
      {"name.familyName", "", with({"name.familyName"})},
      {"name.familyName,name", "", with({"name.formatted", "name.familyName", "name.givenName"})},
      {"emails.value", "", with({"emails.value"})},
      {"urn:ietf:params:scim:schemas:core:2.0:User:name.givenName", "", with({"name.givenName"})},
      {ext + ":employeeNumber", "", with({ext + ":employeeNumber"})},
      {ext + ":manager.value", "", with({ext + ":manager.value"})},
      {ext, "",
       with({ext + ":employeeNumber", ext + ":costCenter", ext + ":manager.value",
             ext + ":manager.displayName"})},
      {"employeeNumber", "", base},  // extension attributes need their URN
      {"nosuch", "", base},
      {"id", "", base},
      {"", "title", without({"title"})},
      {"", "name.givenName,emails",
       without({"name.givenName", "emails.value", "emails.type", "emails.primary"})},
      {"", "id,schemas", defaults},  // always returned
      {"", "meta", without({"meta.resourceType", "meta.created", "meta.lastModified"})},
      {"", ext,
       without({ext + ":employeeNumber", ext + ":costCenter", ext + ":manager.value",
                ext + ":manager.displayName"})},
      {"", ext + ":manager", without({ext + ":manager.value", ext + ":manager.displayName"})},
      {"", "nosuch", defaults},
      {"name,title", "name.formatted", with({"name.familyName", "name.givenName", "title"})},
  };
  const auto user = SampleUser();
  for (const Case& c : cases) {
    SCOPED_TRACE("attributes=" + c.attributes + " excludedAttributes=" + c.excluded);
    auto p = ParseProjection(c.attributes, c.excluded);
    // Must be an ASSERT, since *p below needs a parsed projection.
    ASSERT_TRUE(p.Ok()) << p.Err().detail;
    const boost::json::object out = Project(user, *p, UserSchema());
    EXPECT_EQ(Leaves(out, ""), c.want) << boost::json::serialize(out);
  }
}

TEST(ScimProjection, KeepsValuesAndUnknownMembers) {
  auto user = SampleUser();
  user["x-unknown"] = 1;
  auto all = ParseProjection("", "");
  ASSERT_TRUE(all.Ok());
  const auto out = Project(user, *all, UserSchema());
  EXPECT_EQ(out.at("x-unknown"), boost::json::value(1));
  EXPECT_EQ(out.at("emails"), user.at("emails"));
  EXPECT_EQ(out.at("schemas"), user.at("schemas"));
  EXPECT_FALSE(out.contains("password"));

  auto some = ParseProjection("emails.type", "");
  ASSERT_TRUE(some.Ok());
  // Both emails stay, in their order, each cut down to its type. Json yields objects only, so the
  // wanted array is wrapped in a member "e".
  EXPECT_EQ(Project(user, *some, UserSchema()).at("emails"),
            Json(R"({"e":[{"type":"work"},{"type":"home"}]})").at("e"));
  EXPECT_FALSE(Project(user, *some, UserSchema()).contains("x-unknown"));
}

TEST(ScimProjection, RefusesNames) {
  // Blanks inside a name, empty names between dots or commas, a leading digit and a second dot are
  // each refused. Blanks around a name are not, as " USERNAME , title " above shows.
  const char* cases[] = {"a b", "name..x", ",", "title,", "1x", "name.given.x"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto p = ParseProjection(text, "");
    ASSERT_FALSE(p.Ok());
    EXPECT_EQ(p.Err().scim_type, "invalidValue");
    auto q = ParseProjection("", text);
    ASSERT_FALSE(q.Ok());
    EXPECT_EQ(q.Err().scim_type, "invalidValue");
  }
}

}  // namespace
}  // namespace zandrel::scim
