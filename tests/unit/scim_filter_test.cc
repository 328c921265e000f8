/*
 * Follows SCIM filters from text to result. ParseFilter turns the text into a tree or an
 * invalidFilter error without looking at a schema; CheckFilter then holds the tree against the
 * schema, Matches evaluates it on a user, and ToSql translates it into a where clause with
 * parameters if the column map allows it. ToString prints a tree in one normal form, which the
 * parser tests use to compare trees and to read them back. The sample user and its schema are
 * shared by the checking, matching and SQL tests.
 */
#include "scim/engine/filter.h"

#include <cstdlib>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "scim_sample.h"

namespace zandrel::scim {
namespace {

using testing::SampleUser;
using testing::UserSchema;

// Compares trees through their printed form. Operators and literals come out in lower case while
// attribute names keep the case they were given, numbers with an exponent or fraction take one
// notation (-1.5e2 becomes -1.5E2), and redundant parentheses vanish. An "and" or "or" node prints
// parentheses of its own, which makes the grouping visible.
TEST(ScimFilterParse, Tree) {
  struct Case {
    std::string filter, tree;
  };
  const Case cases[] = {
      {R"(userName eq "bjensen")", R"(userName eq "bjensen")"},
      {R"(USERNAME EQ "bjensen")", R"(USERNAME eq "bjensen")"},
      {R"(name.familyName co "O'Malley")", R"(name.familyName co "O'Malley")"},
      {R"(userName sw "J")", R"(userName sw "J")"},
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName sw "J")",
       R"(urn:ietf:params:scim:schemas:core:2.0:User:userName sw "J")"},
      {"title pr", "title pr"},
      {"title PR", "title pr"},
      {R"(meta.lastModified gt "2011-05-13T04:42:34Z")",
       R"(meta.lastModified gt "2011-05-13T04:42:34Z")"},
      {"loginCount ge -1.5e2", "loginCount ge -1.5E2"},
      {"loginCount le 7", "loginCount le 7"},
      {"active eq TRUE", "active eq true"},
      {"title ne null", "title ne null"},
      {R"(title eq "a\"b\\c\u00e9\n")", R"(title eq "a\"b\\cé\n")"},
      // and binds tighter than or; chains of one operator are one node
      {"a pr or b pr and c pr", "(a pr or (b pr and c pr))"},
      {"a pr and b pr or c pr", "((a pr and b pr) or c pr)"},
      {"a pr and b pr and c pr", "(a pr and b pr and c pr)"},
      {"(a pr or b pr) and c pr", "((a pr or b pr) and c pr)"},
      {"a pr AND (b pr OR c pr)", "(a pr and (b pr or c pr))"},
      {"not (a pr) and b pr", "(not (a pr) and b pr)"},
      {"not(a pr or b pr)", "not (a pr or b pr)"},
      {"((a pr))", "a pr"},
      // an attribute called "not"
      {"not pr", "not pr"},
      {R"(userType eq "Employee" and (emails co "example.com" or emails.value co "example.org"))",
       R"((userType eq "Employee" and (emails co "example.com" or emails.value co "example.org")))"},
      {R"(emails[type eq "work" and value co "@example.com"] or ims[type eq "xmpp"])",
       R"((emails[(type eq "work" and value co "@example.com")] or ims[type eq "xmpp"]))"},
      {R"(userType ne "Employee" and not (emails co "example.com" or emails.value co "example.org"))",
       R"((userType ne "Employee" and not (emails co "example.com" or emails.value co "example.org")))"},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value eq "x")",
       R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value eq "x")"},
      {"members.$ref pr", "members.$ref pr"},
      // a comparison after the value filter joins it with "and"
      {R"(emails[type eq "work"].value eq "x")", R"(emails[(type eq "work" and value eq "x")])"},
      {R"(emails[type eq "work"].VALUE pr)", R"(emails[(type eq "work" and VALUE pr)])"},
      {R"(emails[type eq "a" and primary eq true].value co "x")",
       R"(emails[(type eq "a" and primary eq true and value co "x")])"},
      {R"(emails[type eq "a" or type eq "b"].value sw "x")",
       R"(emails[((type eq "a" or type eq "b") and value sw "x")])"},
      {R"(emails[not (type eq "a")].$ref ne null)",
       R"(emails[(not (type eq "a") and $ref ne null)])"},
      {R"(userName pr and phoneNumbers[type eq "work"].value eq "1" or title pr)",
       R"(((userName pr and phoneNumbers[(type eq "work" and value eq "1")]) or title pr))"},
      {R"(not (emails[type eq "work"].value ew ".org"))",
       R"(not (emails[(type eq "work" and value ew ".org")]))"},
      {"  title   pr  ", "title pr"},
  };
  // The expected tree is itself parsed and must print unchanged, so the printed form is a fixed
  // point: a second round adds no parentheses and alters no number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = ParseFilter(c.filter);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    EXPECT_EQ(ToString(*f), c.tree);
    // the text is a filter again, of the same tree
    auto again = ParseFilter(c.tree);
    ASSERT_TRUE(again.Ok()) << again.Err().detail;
    EXPECT_EQ(ToString(*again), c.tree);
  }
}

// Random filters of the grammar parse, into a tree whose text parses into
// the same tree; spoilt by a cut or an inserted piece, they parse likewise
// or fail with invalidFilter. None may crash.
std::string RandomFilter(std::mt19937& random, int depth) {
  // Mixed case, a sub-attribute, a URN and an attribute called "not" are among the paths. They
  // need not suit the operator or the value drawn with them, because parsing does not consult the
  // schema.
  const char* paths[] = {
      "userName",    "EMAILS.value", "name.givenName",
      "title",       "not",          "urn:ietf:params:scim:schemas:core:2.0:User:userName",
      "meta.created"};
  const char* ops[] = {"eq", "NE", "co", "sw", "ew", "gt", "ge", "lt", "le"};
  // The second text holds an escaped quote, parentheses and a bracket, which the parser must take
  // as part of the string and not as structure.
  const char* values[] = {
      "\"x\"", "\"a \\\" ( ] b\"", "\"\\u00e9\"", "1", "-2.5e3", "true", "False", "null"};
  auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
  // One leaf in four, on average, is a presence test; the others are comparisons.
  auto leaf = [&] {
    return random() % 4 == 0 ? pick(paths) + " pr"
                             : pick(paths) + " " + pick(ops) + " " + pick(values);
  };
  // From depth 4 on only 0 and 1 can be drawn, and both give a leaf, so the recursion ends. Above
  // that two draws in eight give a leaf, four recurse and two build a value filter.
  switch (random() % (depth >= 4 ? 2 : 8)) {
    case 0:
    case 1:
      return leaf();
    case 2:
      // The parts are joined without parentheses, so an "or" inside one of them regroups around
      // this "and". The caller therefore compares the parser's tree with its own second reading
      // and not with the shape drawn here.
      return RandomFilter(random, depth + 1) + " and " + RandomFilter(random, depth + 1);
    case 3:
      return RandomFilter(random, depth + 1) + " or " + RandomFilter(random, depth + 1);
    case 4:
      return "not (" + RandomFilter(random, depth + 1) + ")";
    case 5:
      return "(" + RandomFilter(random, depth + 1) + ")";
    case 6:
      return "emails[" + leaf() + (random() % 2 ? " and " + leaf() : "") + "]";
    default:
      // The "or" form followed by a comparison is the delicate one: the comparison must be joined
      // with the whole bracket, not with the last alternative alone.
      return "emails[" + leaf() + (random() % 2 ? " or " + leaf() : "") + "].value " + pick(ops) +
             " " + pick(values);
  }
}

TEST(ScimFilterParse, RandomFilters) {
  const char* pieces[] = {"(", ")", "[", "]", "\"", " and ", " or", "not ", "pr", "\\", ".", " "};
  // A fixed seed, so that a failure comes back when the same build is run again.
  std::mt19937 random(7);
  int spoilt_ok = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text = RandomFilter(random, 0);
    // Half of the 5000 texts, those with an odd index, are spoilt; the even ones must parse.
    const bool spoil = i % 2 == 1;
    if (spoil) {
      // The position may equal the length. At that point erase removes nothing and insert appends;
      // one step further, both would throw.
      const std::size_t at = random() % (text.size() + 1);
      if (random() % 2) {
        // Cuts one to four characters, or fewer when the end of the text is nearer.
        text.erase(at, 1 + random() % 4);
      } else {
        text.insert(at, pieces[random() % std::size(pieces)]);
      }
    }
    SCOPED_TRACE(text);
    auto f = ParseFilter(text);
    if (!f.Ok()) {
      // A refusal is acceptable for spoilt text only; for an intact filter it fails the test, with
      // the parser's message.
      ASSERT_TRUE(spoil) << f.Err().detail;
      ASSERT_EQ(f.Err().scim_type, "invalidFilter");
      ASSERT_NE(f.Err().detail, "");
      continue;
    }
    spoilt_ok += spoil;
    // Trees from spoilt text that still parses are held to the same round trip. They then go to
    // Matches without a CheckFilter before it, so unknown names and mismatched types reach it as
    // well; only the evaluation matters there, and its result is dropped.
    const std::string tree = ToString(*f);
    auto again = ParseFilter(tree);
    ASSERT_TRUE(again.Ok()) << tree << ": " << again.Err().detail;
    ASSERT_EQ(ToString(*again), tree);
    (void)Matches(*f, SampleUser(), UserSchema());
  }
  // Makes sure that some spoilt texts did parse, as otherwise the round trip would have covered
  // intact filters only.
  EXPECT_GT(spoilt_ok, 0);
}

// A number compared is the double its decimal text names (the nearest one),
// however many digits it has, so the tree's text names the same number and
// reads back into the same tree.
TEST(ScimFilterParse, NumbersReadExactly) {
  // Chosen at the edges of double. 9007199254740993.0 is 2^53 + 1 and lies halfway between two
  // doubles, as does the long 1.000… value, which is 1 + 2^-53; such ties go to the even
  // neighbour, here 9007199254740992 and 1. The last two are the smallest subnormal, negated, and
  // the largest finite value, and 2.2250738585072011e-308 lies just under the smallest normal one.
  const char* const numbers[] = {
      "0.1",
      "777777777777700000000000000000000000000000000000039777777777700000000000000000",
      "123456789012345678901234567890",
      "2.2250738585072011e-308",
      "1.00000000000000011102230246251565404236316680908203125",
      "9007199254740993.0",
      "-4.9406564584124654e-324",
      "1.7976931348623157e308",
  };
  for (const char* number : numbers) {
    SCOPED_TRACE(number);
    auto f = ParseFilter(std::string("loginCount eq ") + number);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    // Also expected for the numbers written without point or exponent, as these are too large for
    // a 64-bit integer.
    ASSERT_TRUE(f->value.is_double());
    // Compared exactly and not within a tolerance, with strtod as the reference: a result off by
    // one unit in the last place must fail.
    EXPECT_EQ(f->value.get_double(), std::strtod(number, nullptr));
    const std::string tree = ToString(*f);
    auto again = ParseFilter(tree);
    ASSERT_TRUE(again.Ok()) << again.Err().detail;
    EXPECT_EQ(ToString(*again), tree);
  }
}

// The URN contains a dot of its own, in "2.0", so the path cannot be split at its first dot. The
// attribute starts after the last colon, and only there does the dot separate "manager" from
// "value".
TEST(ScimFilterParse, PathParts) {
  auto f = ParseFilter(
      R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value eq "x")");
  ASSERT_TRUE(f.Ok());
  EXPECT_EQ(f->path.urn, "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User");
  EXPECT_EQ(f->path.name, "manager");
  EXPECT_EQ(f->path.sub, "value");
  EXPECT_EQ(f->op, CompareOp::kEq);
  EXPECT_EQ(f->value, boost::json::value("x"));
}

TEST(ScimFilterParse, Invalid) {
  // Several rows sit right next to a valid form. "not title pr" fails because negation needs
  // parentheses, though "not pr" is a test of an attribute called "not". 1e999 has valid syntax
  // but exceeds the range of a double. A blank before the dot in "] .value" separates what must be
  // adjacent, and a path after the bracket without an operator is no comparison.
  const char* cases[] = {
      "",
      "   ",
      "title",
      "title eq",
      "title xx \"a\"",
      "title eq \"unterminated",
      "title eq \"bad \\q escape\"",
      "title eq bare",
      "title eq 1.2.3",
      "title eq 1e999",
      "title eq -",
      "title pr extra",
      "(title pr",
      "title pr)",
      "title pr and",
      "and title pr",
      "title pr or or b pr",
      "not title pr",
      "not ()",
      "()",
      "1abc pr",
      "na me pr",
      "name..x pr",
      "name.given.x pr",
      "emails[type eq \"work\"",
      "emails[]",
      "emails[type[value pr]]",
      "emails.type[value pr]",
      "emails[type eq \"work\"].value",
      "emails[type eq \"work\"].value eq",
      "emails[type eq \"work\"].",
      "emails[type eq \"work\"].1x eq \"a\"",
      "emails[type eq \"work\"].value.x eq \"a\"",
      "emails[type eq \"work\"] .value eq \"a\"",
      "emails[type eq \"work\"].value[type pr]",
      "emails[type eq \"work\"].urn:a:value eq \"a\"",
      "emails[type eq \"work\"].value eq \"a\".value eq \"b\"",
      "urn:a:b: pr",
      "\"title\" pr",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto f = ParseFilter(text);
    // The streamed part is evaluated only if the assertion fails, that is when there is a tree to
    // print; after a refusal *f is not touched.
    ASSERT_FALSE(f.Ok()) << ToString(*f);
    EXPECT_EQ(f.Err().status, 400);
    EXPECT_EQ(f.Err().scim_type, "invalidFilter");
    EXPECT_NE(f.Err().detail, "");
  }
}

TEST(ScimFilterParse, Limits) {
  // Wraps one presence test in the given number of levels: depth 2 with "(" and ")" gives "((a
  // pr))".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += "a pr";
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The limit itself is still allowed, and a "not (" counts as one level just as a bare
  // parenthesis does.
  EXPECT_TRUE(ParseFilter(nested(kMaxFilterDepth, "(", ")")).Ok());
  EXPECT_TRUE(ParseFilter(nested(kMaxFilterDepth, "not (", ")")).Ok());
  // One level more is refused. The last text is nothing but opening parentheses and exactly as
  // long as the length limit permits, so its length is not what gets it refused.
  for (const std::string& deep :
       {nested(kMaxFilterDepth + 1, "(", ")"), nested(kMaxFilterDepth + 1, "not (", ")"),
        std::string(kMaxFilterLength, '(')}) {
    SCOPED_TRACE(deep.size());
    auto f = ParseFilter(deep);
    ASSERT_FALSE(f.Ok());
    EXPECT_EQ(f.Err().scim_type, "invalidFilter");
  }
  // A long chain is one flat node, not a deep tree.
  std::string chain = "a0 pr";
  // A piece is nine characters plus the digits of its number, such as " and a10 pr" with 11. The
  // condition leaves room for at least 13, enough for numbers of up to four digits, so the chain
  // stays within the length limit.
  for (int i = 1; chain.size() + 12 < kMaxFilterLength; ++i)
    chain += " and a" + std::to_string(i) + " pr";
  auto f = ParseFilter(chain);
  ASSERT_TRUE(f.Ok());
  // The terms hang side by side under one "and" node, so their number is not bound by the depth
  // limit.
  EXPECT_GT(f->children.size(), 200u);

  // "title pr" has 8 characters, so the padded text is exactly kMaxFilterLength long. One more
  // blank is refused although blanks at the end mean nothing to the grammar: the limit applies to
  // the text as given.
  std::string padded = "title pr" + std::string(kMaxFilterLength - 8, ' ');
  EXPECT_TRUE(ParseFilter(padded).Ok());
  auto too_long = ParseFilter(padded + " ");
  ASSERT_FALSE(too_long.Ok());
  EXPECT_EQ(too_long.Err().scim_type, "invalidFilter");
}

// Each filter here must parse, including those marked false, so a refusal can come only from
// holding the tree against the schema.
TEST(ScimFilterCheck, Cases) {
  struct Case {
    std::string filter;
    bool ok;
  };
  // The refused rows fall into groups: names the schema lacks or that need their URN, operators a
  // type does not take (booleans have no order, "sw" needs a string), and values of another type.
  // Null goes with "ne" but not with "gt" or "co". A value filter needs sub-attributes, so
  // name[...] passes although name is single-valued, and userName[...] does not.
  const Case cases[] = {
      {R"(userName eq "x")", true},
      {R"(USERNAME eq "x")", true},
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName eq "x")", true},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:employeeNumber eq "1")", true},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.value eq "1")", true},
      {R"(emails co "example.com")", true},  // compares emails.value
      {R"(emails[type eq "work" and value co "@x"])", true},
      {R"(meta.lastModified gt "2011-05-13T04:42:34Z")", true},
      {R"(id eq "1" and externalId pr and meta.resourceType eq "User")", true},
      {"loginCount gt 3", true},
      {"active eq false", true},
      {"active ne null", true},
      {"name pr", true},
      {R"(employeeNumber eq "1")", false},  // extension attributes need their URN
      {R"(urn:ietf:params:scim:schemas:core:2.0:Group:userName eq "x")", false},
      {R"(nosuch eq "x")", false},
      {R"(name.nosuch eq "x")", false},
      {R"(urn:ietf:params:scim:schemas:extension:CustomExtension:2.0:User:x eq "1")", false},
      {R"(userName.value eq "x")", false},
      {R"(name eq "x")", false},  // complex without a "value" sub-attribute
      {"active gt true", false},
      {"active co true", false},
      {R"(active eq "true")", false},
      {R"(loginCount eq "3")", false},
      {R"(loginCount sw 3)", false},
      {"userName eq 3", false},
      {"userName gt null", false},
      {"userName co null", false},
      {R"(name[givenName eq "x"])", true},
      {R"(userName[value eq "x"])", false},
      {R"(emails[nosuch eq "x"])", false},
      {R"(not (emails[primary eq "yes"]))", false},
      {R"(emails[type eq "work"].value eq "x")", true},
      {R"(emails[type eq "work"].primary eq true)", true},
      {R"(emails[type eq "work"].value pr)", true},
      {R"(emails[type eq "work"].nosuch eq "x")", false},
      {R"(emails[type eq "work"].value eq 3)", false},
      {R"(emails[type eq "work"].primary eq "True")", false},
      {R"(name[givenName pr].familyName eq "x")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = ParseFilter(c.filter);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    auto checked = CheckFilter(*f, UserSchema());
    EXPECT_EQ(checked.Ok(), c.ok);
    if (!checked.Ok()) {
      EXPECT_EQ(checked.Err().scim_type, "invalidFilter");
    }
  }
}

// Matches is called without CheckFilter, and some rows would not pass that check: an order on a
// boolean, a text against a boolean, an unknown name. They must evaluate to false and not fail.
TEST(ScimFilterMatch, SampleUser) {
  struct Case {
    std::string filter;
    bool match;
  };
  // The dateTime rows tell time from text. 06:42:34+02:00 is 04:42:34Z and so equals the stored
  // value, while 05:00:00+01:00 is 04:00:00Z and thus earlier, although its text sorts after
  // "04:42". Unassigned and unknown attributes differ as well: "ne" holds for phoneNumbers.value,
  // which the schema has, and not for nosuch. With several values "ne" asks for one that differs,
  // so emails.type can be both eq and ne "work".
  const Case cases[] = {
      {R"(userName eq "bjensen@example.com")", true},
      {R"(userName eq "BJensen@Example.COM")", true},  // not caseExact
      {R"(USERNAME Eq "bjensen@example.com")", true},
      {R"(id eq "2819C223-7F76-453A-919D-413861904646")", false},  // caseExact
      {R"(id eq "2819c223-7f76-453a-919d-413861904646")", true},
      {R"(externalId eq "BJENSEN")", false},
      {R"(userName ne "bjensen@example.com")", false},
      {R"(userName ne "other")", true},
      {R"(name.familyName co "ens")", true},
      {R"(name.familyName sw "jen")", true},
      {R"(name.familyName ew "SEN")", true},
      {R"(name.familyName sw "sen")", false},
      {R"(name.givenName co "")", true},
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:name.givenName eq "barbara")", true},
      {"title pr", true},
      {"userType pr", false},  // ""
      {"nickName pr", true},
      {"name pr", true},
      {"phoneNumbers pr", false},
      {"emails pr", true},
      {"emails.type pr", true},
      {"emails.display pr", false},
      // unassigned is eq null and ne everything else
      {R"(phoneNumbers.value ne "1")", true},
      {R"(phoneNumbers.value eq "1")", false},
      {"phoneNumbers.value eq null", true},
      {"title eq null", false},
      {"title ne null", true},
      {R"(phoneNumbers.value gt "")", false},
      // multi-valued: any value
      {R"(emails.type eq "home")", true},
      {R"(emails.type eq "other")", false},
      {R"(emails co "jensen.org")", true},  // the "value" sub-attribute
      {R"(emails.value ew ".ORG")", true},
      {R"(emails.type ne "work")", true},  // the home value
      {R"(emails[type eq "work" and value co "@example.com"])", true},
      {R"(emails[type eq "home" and value co "@example.com"])",
       false},  // same value must hold both
      {R"(emails[type eq "home"] and emails.value co "@example.com")", true},
      {R"(emails[not (primary pr)])", true},
      {R"(emails[primary eq true and type eq "home"])", false},
      {R"(name[givenName eq "Barbara"])", true},
      // attr[filter].sub op value: one value must hold both
      {R"(emails[type eq "work"].value eq "bjensen@example.com")", true},
      {R"(emails[type eq "home"].value eq "bjensen@example.com")", false},
      {R"(emails[TYPE eq "HOME"].Value ew "jensen.org")", true},
      {R"(emails[type eq "work"].value pr)", true},
      {R"(emails[type eq "home"].primary pr)", false},
      {R"(emails[type eq "home"].primary ne true)", true},
      {R"(emails[type eq "home" or primary eq true].value sw "babs")", true},
      {R"(phoneNumbers[type eq "work"].value pr)", false},
      {R"(not (emails[type eq "home"].value eq "bjensen@example.com"))", true},
      // numbers, booleans
      {"loginCount eq 42", true},
      {"loginCount eq 42.0", true},
      {"loginCount gt 41.5", true},
      {"loginCount ge 42", true},
      {"loginCount lt 42", false},
      {"loginCount le 42", true},
      {"loginCount ne 41", true},
      {"active eq true", true},
      {"active eq false", false},
      {"active ne false", true},
      {"active gt false", false},
      {R"(active eq "true")", false},
      // strings order by bytes, letters folded
      {R"(title gt "tour")", true},
      {R"(title gt "Tour Guide")", false},
      {R"(title ge "TOUR GUIDE")", true},
      {R"(title lt "u")", true},
      {R"(title le "Tour")", false},
      // dateTime in time when both parse, else as strings
      {R"(meta.lastModified gt "2011-05-13T04:42:33Z")", true},
      {R"(meta.lastModified gt "2011-05-13T04:42:34Z")", false},
      {R"(meta.lastModified ge "2011-05-13T04:42:34Z")", true},
      {R"(meta.lastModified eq "2011-05-13T06:42:34+02:00")", true},
      {R"(meta.lastModified lt "2011-05-13T04:42:34.001Z")", true},
      {R"(meta.lastModified gt "2011-05-13T05:00:00+01:00")", true},
      {R"(meta.created lt "2010-01-23T04:56:22.5")", true},
      {R"(meta.created gt "2009")", true},
      {R"(meta.created sw "2010-01")", true},
      // extension
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:employeeNumber eq "701984")",
       true},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:user:EMPLOYEENUMBER eq "701984")",
       true},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:department pr)", false},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager.displayName sw "john")",
       true},
      {R"(employeeNumber eq "701984")", false},
      // logic
      {R"(title pr and userType pr)", false},
      {R"(title pr or userType pr)", true},
      {R"(not (title pr))", false},
      {R"(not (userType pr))", true},
      {R"(not (title eq "x"))", true},
      {R"(title eq "x" or title eq "y" or loginCount eq 42)", true},
      {R"(title pr and (userType pr or active eq true))", true},
      {R"(title pr and userType pr or active eq true)", true},
      {R"(userType pr and (title pr or active eq true))", false},
      // unknown attributes never match
      {R"(nosuch eq "x")", false},
      {R"(nosuch ne "x")", false},
      {"nosuch eq null", false},
  };
  // Const, so one user can serve all the rows without one of them affecting the next.
  const auto user = SampleUser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = ParseFilter(c.filter);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    EXPECT_EQ(Matches(*f, user, UserSchema()), c.match);
  }
}

// A value filter can also be used by itself, without the surrounding emails[...]. Its paths then
// name sub-attributes of the attribute passed along, and it is tested on one value at a time.
TEST(ScimFilterMatch, ValueFilterOnOneValue) {
  auto f = ParseFilter(R"(type eq "WORK" and not (primary eq false))");
  ASSERT_TRUE(f.Ok());
  const Attribute& emails = *UserSchema().core.Find("emails");
  EXPECT_TRUE(CheckValueFilter(*f, emails).Ok());
  EXPECT_TRUE(
      MatchesValue(*f, testing::Json(R"({"type":"work","primary":true})"), emails, UserSchema()));
  // With primary missing, "primary eq false" does not hold, so its negation does. A value without
  // the flag therefore passes like one where it is true.
  EXPECT_TRUE(MatchesValue(*f, testing::Json(R"({"type":"work"})"), emails, UserSchema()));
  EXPECT_FALSE(
      MatchesValue(*f, testing::Json(R"({"type":"work","primary":false})"), emails, UserSchema()));
  // userName parses, but it is an attribute of the user and not a sub-attribute of emails, so the
  // check against emails refuses it.
  auto unknown = ParseFilter(R"(userName eq "x")");
  ASSERT_TRUE(unknown.Ok());
  auto checked = CheckValueFilter(*unknown, emails);
  ASSERT_FALSE(checked.Ok());
  EXPECT_EQ(checked.Err().scim_type, "invalidFilter");
}

class ScimFilterSql : public ::testing::Test {
 protected:
  // Make returns a result that can be an error; the star takes the map from it and relies on these
  // paths being acceptable. What is left out counts too: title has no column, and the tests of
  // untranslatable filters depend on that.
  ColumnMap columns_ =
      *ColumnMap::Make(UserSchema(), {{"userName", "u.user_name"},
                                      {"id", "u.accid"},
                                      {"name.familyName", "u.family"},
                                      {"active", "u.active"},
                                      {"loginCount", "u.logins"},
                                      {"meta.lastModified", "u.modified"},
                                      {"urn:ietf:params:scim:schemas:extension:enterprise:2.0:"
                                       "User:employeeNumber",
                                       "u.employee"}});
};

// The null tests around each comparison keep SQL in step with Matches. Comparing a null column
// gives null and not false, and "not" would leave it null, so the row would be lost. With the
// guard, not (active eq true) on a null column becomes not (false and null), which is true. For
// "ne" the guard is turned round, since an unassigned attribute differs from any value.
TEST_F(ScimFilterSql, Translated) {
  struct Case {
    std::string filter, where;
    std::vector<std::string> params;
  };
  // Values go into the parameters and not into the clause, so a quote needs no treatment there.
  // For "like" the characters %, _ and backslash are escaped: the filter text 50%_a\\b stands for
  // 50%_a\b and becomes %50\%\_a\\b% for "co". "binary" appears for id because it is caseExact.
  // "pr" on a text column also excludes '', as an empty text counts as not present, while a
  // boolean needs only the null test.
  const Case cases[] = {
      {R"(userName eq "bjensen")", "(u.user_name is not null and u.user_name = ?)", {"bjensen"}},
      {R"(USERNAME ne "b")", "(u.user_name is null or u.user_name <> ?)", {"b"}},
      {R"(urn:ietf:params:scim:schemas:core:2.0:User:userName eq "a")",
       "(u.user_name is not null and u.user_name = ?)",
       {"a"}},
      {R"(id eq "u1001")", "(u.accid is not null and u.accid = binary ?)", {"u1001"}},
      {R"(id gt "u1")", "(u.accid is not null and u.accid > binary ?)", {"u1"}},
      {R"(userName co "50%_a\\b")",
       R"((u.user_name is not null and u.user_name like ? escape '\\'))",
       {R"(%50\%\_a\\b%)"}},
      {R"(userName sw "x_")",
       R"((u.user_name is not null and u.user_name like ? escape '\\'))",
       {R"(x\_%)"}},
      {R"(userName ew "%")",
       R"((u.user_name is not null and u.user_name like ? escape '\\'))",
       {R"(%\%)"}},
      {R"(id sw "u1")", R"((u.accid is not null and u.accid like binary ? escape '\\'))", {"u1%"}},
      {"userName pr", "(u.user_name is not null and u.user_name <> '')", {}},
      {"active pr", "u.active is not null", {}},
      {"active eq true", "(u.active is not null and u.active = ?)", {"1"}},
      {"active ne false", "(u.active is null or u.active <> ?)", {"0"}},
      {"loginCount ge 10", "(u.logins is not null and u.logins >= ?)", {"10"}},
      {"loginCount lt 2.5", "(u.logins is not null and u.logins < ?)", {"2.5E0"}},
      {R"(name.familyName eq "Jensen")", "(u.family is not null and u.family = ?)", {"Jensen"}},
      {R"(urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:employeeNumber eq "7")",
       "(u.employee is not null and u.employee = ?)",
       {"7"}},
      {R"(userName eq "a" and (loginCount gt 1 or not (active eq true)))",
       "((u.user_name is not null and u.user_name = ?) and ((u.logins is not null and u.logins > "
       "?) or not ((u.active is not null and u.active = ?))))",
       {"a", "1", "1"}},
      {R"(userName eq "x' or 1=1 -- ")",
       "(u.user_name is not null and u.user_name = ?)",
       {"x' or 1=1 -- "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = ParseFilter(c.filter);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    auto sql = ToSql(*f, columns_);
    // An assertion, because the optional is dereferenced right after it.
    ASSERT_TRUE(sql.has_value());
    EXPECT_EQ(sql->where, c.where);
    // Order matters: the parameters are bound to the question marks from left to right. They are
    // texts whatever the type, so true becomes "1", false "0" and 2.5 "2.5E0".
    EXPECT_EQ(sql->params, c.params);
  }
}

// One part that cannot be expressed leaves the whole filter untranslated; no partial clause is
// returned. Dropping a part would change the meaning: without "title pr", not (userName eq "a" or
// title pr) would also let through users who have a title.
TEST_F(ScimFilterSql, LeftToMatches) {
  // A mapped column is not enough by itself. userName and meta.lastModified both have one, but
  // their "gt" is declined, because folded letters and points in time are what Matches orders by.
  const char* cases[] = {
      R"(title eq "x")",                                 // unmapped
      R"(userName eq "a" and title eq "x")",             // one unmapped part
      R"(not (userName eq "a" or title pr))",            // one unmapped part inside
      R"(emails[type eq "work"])",                       // value path
      R"(emails[type eq "work"].value eq "a")",          // value path with a comparison
      R"(emails.value eq "a")",                          // multi-valued
      R"(userName gt "a")",                              // order of a non-caseExact string
      R"(meta.lastModified gt "2011-05-13T04:42:34Z")",  // dateTime
      "userName eq null",                                // null
      "userName eq 3",                                   // type mismatch
      "loginCount co 3",
      "active gt true",
      R"(active eq "1")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto f = ParseFilter(text);
    ASSERT_TRUE(f.Ok()) << f.Err().detail;
    // No value is the answer here and not an error: the filters are well formed, and some of them,
    // such as title eq "x", can be evaluated by Matches.
    EXPECT_FALSE(ToSql(*f, columns_).has_value());
  }
}

// A column holds one simple value, so multi-valued attributes and their sub-attributes, the
// complex name, a URN without an attribute, an unknown name and a malformed path are all refused
// when the map is made.
TEST(ScimColumnMap, RefusesWhatIsNoColumn) {
  const char* paths[] = {
      "emails", "emails.value", "name",
      "nosuch", "groups.value", "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User",
      "1x"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // The column name is the same plain "c" for each path, so only the path can be the reason for
    // the refusal.
    EXPECT_FALSE(ColumnMap::Make(UserSchema(), {{path, "c"}}).Ok());
  }
  // The reverse case: the path is one the fixture above maps, and the empty column name is what
  // gets it refused.
  EXPECT_FALSE(ColumnMap::Make(UserSchema(), {{"userName", ""}}).Ok());
}

}  // namespace
}  // namespace zandrel::scim
