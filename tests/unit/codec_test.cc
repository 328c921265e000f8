/*
 * Checks that JSON bodies are read into records, and records written back, by the rules their
 * Fields() lists set. Most tests are tables: a row's body goes through test::ReadInto into a fresh
 * record, and the members or the error text are compared with the row. The write tests compare
 * exact output, and a round trip joins both directions. Small records declared between the tests
 * supply the shapes needed, such as optionals, nested lists or clashing names; the clashing ones
 * are checked at compile time and are never read.
 */
#include "platform/json/codec.h"
#include "support/json_read.h"

#include <gtest/gtest.h>

namespace zandrel::json {
namespace {

using record::F;
using record::kOmitEmpty;

// The smallest record, used as a list element and as a nested value.
struct Inner {
  std::string Id;
  static constexpr auto Fields() { return std::tuple{F("Id", "id", "", &Inner::Id)}; }
};

// Covers the kinds of member side by side, with and without kOmitEmpty, so that one record serves
// the reading, error, depth and writing tests.
struct Sample {
  std::optional<std::string> Name;
  std::optional<std::string> Mail;
  std::string Code;
  std::int64_t Count = 0;
  std::vector<Inner> List;
  std::vector<Inner> Kept;
  // The arguments of F are the member's name, its JSON key, its column and the member itself. The
  // columns are empty because these tests touch JSON alone. The order here is also the order in
  // which the keys are written.
  static constexpr auto Fields() {
    return std::tuple{F("Name", "name", "", &Sample::Name),
                      F("Mail", "mail", "", &Sample::Mail, kOmitEmpty),
                      F("Code", "code_number", "", &Sample::Code, kOmitEmpty),
                      F("Count", "count", "", &Sample::Count),
                      F("List", "list", "", &Sample::List),
                      F("Kept", "kept", "", &Sample::Kept, kOmitEmpty)};
  }
};

// The want_ members count only in rows with ok set; refused rows leave them at their defaults.
TEST(CodecRead, Cases) {
  struct Case {
    std::string name, body;
    bool ok;
    std::optional<std::string> want_name = std::nullopt;
    std::string want_code = "";
    std::size_t want_list = 0;
  };
  // Repeated keys follow one rule: the later value replaces the earlier, so a later null clears an
  // optional or a list. A value is still checked as it is read, which is why "5" for count is
  // refused even though a correct 5 follows. A null list element counts as a default record,
  // giving three elements in "list of records".
  const Case cases[] = {
      {"empty object", "{}", true, std::nullopt, ""},
      {"top-level null keeps the record", "null", true, std::nullopt, ""},
      {"exact key", R"({"name":"a"})", true, "a", ""},
      {"key in other case", R"({"NAME":"b"})", true, "b", ""},
      {"key written with escapes", R"({"n\u0061me":"e","c\u006fde_NUMBER":"7"})", true, "e", "7"},
      {"null leaves optional absent", R"({"name":null})", true, std::nullopt, ""},
      {"empty string is present", R"({"name":""})", true, "", ""},
      {"unknown keys ignored", R"({"x":1,"y":[1,{}],"name":"c"})", true, "c", ""},
      {"unknown key holding field names of the wrong kind",
       R"({"x":{"name":5,"list":"bad","count":[{"a":null}]},"name":"c"})", true, "c", ""},
      {"unknown key holding strings, escapes and invalid bytes",
       "{\"x\":[\"a\\n\\u0000\",{\"k\\\"\":\"\xff\"}],\"name\":\"d\"}", true, "d", ""},
      {"empty key ignored", R"({"":"z","name":"c"})", true, "c", ""},
      {"key longer than every field key", R"({"name_and_more":"z"})", true, std::nullopt, ""},
      {"later duplicate wins", R"({"name":"first","name":"second"})", true, "second", ""},
      {"later duplicate in other case wins", R"({"name":"first","NAME":"second"})", true, "second",
       ""},
      {"later null duplicate makes absent", R"({"name":"first","name":null})", true, std::nullopt,
       ""},
      {"later duplicate list replaces", R"({"list":[{"id":"1"},{"id":"2"}],"list":[{"id":"3"}]})",
       true, std::nullopt, "", 1},
      {"later null list empties", R"({"list":[{"id":"1"}],"list":null})", true, std::nullopt, "",
       0},
      {"plain string", R"({"code_number":"1300"})", true, std::nullopt, "1300"},
      {"null leaves plain string empty", R"({"code_number":null})", true, std::nullopt, ""},
      {"list of records", R"({"list":[{"id":"1"},{"ID":"2"},null]})", true, std::nullopt, "", 3},
      {"empty list", R"({"list":[]})", true, std::nullopt, "", 0},
      {"blanks around everything", " \t\n{ \"name\" : \"a\" , \"list\" : [ { } ] }\r\n ", true, "a",
       "", 1},
      {"number into string", R"({"name":5})", false},
      {"bool into string", R"({"name":true})", false},
      {"object into string", R"({"name":{}})", false},
      {"array into string", R"({"name":[]})", false},
      {"string into list", R"({"list":"x"})", false},
      {"object into list", R"({"list":{}})", false},
      {"string into integer", R"({"count":"5"})", false},
      {"fraction into integer", R"({"count":1.5})", false},
      {"wrong kind inside a list element", R"({"list":[{"id":"1"},{"id":2}]})", false},
      {"number as list element", R"({"list":[1]})", false},
      {"wrong kind in an earlier duplicate", R"({"count":"5","count":5})", false},
      {"array at top", R"([{"name":"a"}])", false},
      {"string at top", R"("name")", false},
      {"number at top", "5", false},
      {"empty body", "", false},
      {"blanks only", " \n", false},
      {"not JSON", "userName=a", false},
      {"trailing garbage", R"({"name":"a"} x)", false},
      {"two values", R"({} {})", false},
      {"unterminated", R"({"name":"a")", false},
      {"unterminated string", R"({"name":"a)", false},
      {"trailing comma", R"({"name":"a",})", false},
      {"bad syntax after a wrong-kind value", R"({"x":1,"name":"a" !)", false},
      {"control character in a string", "{\"name\":\"a\x01\"}", false},
      {"bad escape", R"({"name":"\x"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so nothing read earlier can pass for a result.
    Sample s;
    std::string err;
    bool ok = test::ReadInto(c.body, s, err);
    ASSERT_EQ(ok, c.ok) << err;
    if (!ok) {
      EXPECT_FALSE(err.empty());
      // What a failed reading leaves in the record is not part of the contract tested here.
      continue;
    }
    EXPECT_EQ(s.Name, c.want_name);
    EXPECT_EQ(s.Code, c.want_code);
    EXPECT_EQ(s.List.size(), c.want_list);
  }
}

// Pins the exact messages. They name the key as the record describes it, not as the body spells
// it: "NAME" is reported as name. A bad list element is reported under the list's key, a bad
// member of an element under its own key, and the top level as value.
TEST(CodecRead, ErrorTexts) {
  struct Case {
    std::string body, want;
  };
  // 9223372036854775808 is one more than the largest 64-bit signed integer, so it is reported as a
  // wrong kind of value instead of wrapping to a negative number.
  const Case cases[] = {
      {"", "json: unexpected end of JSON input"},
      {R"({"name":5})", "json: cannot read number into name of type string"},
      {R"({"NAME":false})", "json: cannot read bool into name of type string"},
      {R"({"name":{"a":1}})", "json: cannot read object into name of type string"},
      {R"({"code_number":[]})", "json: cannot read array into code_number of type string"},
      {R"({"list":"x"})", "json: cannot read string into list of type list"},
      {R"({"list":[1]})", "json: cannot read number into list of type object"},
      {R"({"list":[{"id":true}]})", "json: cannot read bool into id of type string"},
      {R"({"count":"5"})", "json: cannot read string into count of type integer"},
      {R"({"count":1.5})", "json: cannot read number into count of type integer"},
      {R"({"count":9223372036854775808})", "json: cannot read number into count of type integer"},
      {R"([])", "json: cannot read array into value of type object"},
      {R"("x")", "json: cannot read string into value of type object"},
      {R"(true)", "json: cannot read bool into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Sample s;
    std::string err;
    EXPECT_FALSE(test::ReadInto(c.body, s, err));
    EXPECT_EQ(err, c.want);
  }
}

// The same integer type as a plain and as an optional member, since null treats the two
// differently.
struct Numbers {
  std::int64_t Count = 0;
  std::optional<std::int64_t> Maybe;
  static constexpr auto Fields() {
    return std::tuple{F("Count", "count", "", &Numbers::Count),
                      F("Maybe", "maybe", "", &Numbers::Maybe)};
  }
};

// A number is either stored exactly or refused; it is not wrapped, clamped or rounded.
TEST(CodecRead, Integers) {
  struct Case {
    std::string number;
    std::optional<std::int64_t> want;  // nullopt: refused
  };
  // The limits of the 64-bit signed range are accepted and their neighbours refused.
  // 18446744073709551615 still fits an unsigned 64-bit integer, so it catches a parser that reads
  // unsigned and then converts. 1.0 and 1e2 are whole in value but refused for their form.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-0.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    for (const char* key : {"count", "maybe"}) {
      Numbers n;
      std::string err;
      const bool ok = test::ReadInto(std::string("{\"") + key + "\":" + c.number + "}", n, err);
      ASSERT_EQ(ok, c.want.has_value()) << key << ": " << err;
      if (!ok) continue;
      // No case expects -1, so an optional left absent by mistake can't pass.
      EXPECT_EQ(key == std::string("count") ? n.Count : n.Maybe.value_or(-1), *c.want) << key;
    }
  }
  // Starting from 3 and 4 instead of the defaults tells "left alone" from "set to zero": null
  // keeps the plain integer at 3 and clears the optional.
  Numbers n;
  n.Count = 3;
  n.Maybe = 4;
  std::string err;
  ASSERT_TRUE(test::ReadInto(R"({"count":null,"maybe":null})", n, err)) << err;
  EXPECT_EQ(n.Count, 3);
  EXPECT_EQ(n.Maybe, std::nullopt);
}

// Records and lists inside a record, plain and optional. An optional list has three states:
// absent, present and empty, or filled.
struct Nested {
  Inner In;
  std::optional<Inner> Maybe;
  std::vector<std::string> Tags;
  std::optional<std::vector<Inner>> Group;
  static constexpr auto Fields() {
    return std::tuple{F("In", "in", "", &Nested::In), F("Maybe", "maybe", "", &Nested::Maybe),
                      F("Tags", "tags", "", &Nested::Tags),
                      F("Group", "group", "", &Nested::Group)};
  }
};

TEST(CodecRead, NestedValues) {
  struct Case {
    std::string name, body;
    std::string want_in;
    std::optional<std::string> want_maybe;  // Id of Maybe; nullopt: absent
    std::vector<std::string> want_tags;
    std::optional<std::size_t> want_group;  // size of Group; nullopt: absent
  };
  // A repeated record is replaced, not merged: after {"id":"a"} an empty object leaves the Id
  // empty. A null in a list of strings becomes an empty string and keeps its place, so the three
  // tags stay three.
  const Case cases[] = {
      {"all present",
       R"({"in":{"id":"a"},"maybe":{"id":"b"},"tags":["x","",null],"group":[{}]})",
       "a",
       "b",
       {"x", "", ""},
       1},
      {"null record keeps it, null optional absent",
       R"({"in":null,"maybe":null,"group":null})",
       "",
       std::nullopt,
       {},
       std::nullopt},
      {"empty object makes an optional record present",
       R"({"maybe":{}})",
       "",
       "",
       {},
       std::nullopt},
      {"empty list makes an optional list present", R"({"group":[]})", "", std::nullopt, {}, 0},
      {"later duplicate record replaces the whole record",
       R"({"in":{"id":"a"},"in":{}})",
       "",
       std::nullopt,
       {},
       std::nullopt},
      {"later duplicate optional record replaces",
       R"({"maybe":{"id":"a"},"maybe":{"x":1}})",
       "",
       "",
       {},
       std::nullopt},
      {"unknown keys inside nested records",
       R"({"in":{"x":{"id":1},"id":"k","y":[[]]}})",
       "k",
       std::nullopt,
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nested n;
    std::string err;
    ASSERT_TRUE(test::ReadInto(c.body, n, err)) << err;
    EXPECT_EQ(n.In.Id, c.want_in);
    // Compared as an optional so that an absent record differs from one that is present with an
    // empty Id, as in the "maybe":{} case.
    EXPECT_EQ(n.Maybe ? std::optional<std::string>(n.Maybe->Id) : std::nullopt, c.want_maybe);
    EXPECT_EQ(n.Tags, c.want_tags);
    // Size 0 means a present but empty list, and nullopt a list that is absent.
    EXPECT_EQ(n.Group ? std::optional<std::size_t>(n.Group->size()) : std::nullopt, c.want_group);
  }
}

// Two keys equal but for case: the exact one wins, else the first in field order.
struct CaseKeys {
  std::optional<std::string> Lower, Upper;
  static constexpr auto Fields() {
    // The order matters: a key that matches neither spelling exactly goes to the first of the two.
    return std::tuple{F("Lower", "value", "", &CaseKeys::Lower),
                      F("Upper", "Value", "", &CaseKeys::Upper)};
  }
};

TEST(CodecRead, ExactKeyBeforeOtherCase) {
  struct Case {
    std::string body;
    std::optional<std::string> want_lower, want_upper;
  };
  // "VALUE" equals neither key, so it lands in Lower. In the last row "vALUE" takes that way too,
  // while "Value" matches Upper exactly, so one body fills both members.
  const Case cases[] = {
      {R"({"value":"a"})", "a", std::nullopt},
      {R"({"Value":"b"})", std::nullopt, "b"},
      {R"({"VALUE":"c"})", "c", std::nullopt},
      {R"({"vALUE":"d","Value":"e"})", "d", "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CaseKeys k;
    std::string err;
    ASSERT_TRUE(test::ReadInto(c.body, k, err)) << err;
    EXPECT_EQ(k.Lower, c.want_lower);
    EXPECT_EQ(k.Upper, c.want_upper);
  }
}

// A list can be the whole body, without a record around it. Its error text has no key to name and
// says value.
TEST(CodecRead, TopLevelList) {
  std::vector<Inner> list;
  std::string err;
  ASSERT_TRUE(test::ReadInto(R"([{"id":"a"},{"ID":"b"}])", list, err)) << err;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Id, "b");
  EXPECT_FALSE(test::ReadInto(R"({"id":"a"})", list, err));
  EXPECT_EQ(err, "json: cannot read object into value of type list");
}

// `levels` arrays nested under an unknown key of a record: the record is one
// more level.
std::string NestedArrays(int levels) {
  // The name comes after the arrays, so finding it proves that the reader skipped the nested value
  // and went on in the right place.
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"name":"n"})";
}

// Here the outer record is included in `levels`. For 3 the result is {"x":{"x":{}},"name":"n"}.
std::string NestedObjects(int levels) {
  std::string body = "{";
  // Starts at 1 because the outer brace is already the first level; the closing braces likewise
  // leave out the last one, which follows the name.
  for (int i = 1; i < levels; ++i) body += R"("x":{)";
  body += std::string(levels - 1, '}');
  return body + R"(,"name":"n"})";
}

// The limit of 64 applies to values under unknown keys as well, although nothing of them is
// stored. NestedArrays(63) plus the record makes 64 levels and reads; one more is refused. The
// last case shows that extreme nesting ends in an ordinary error.
TEST(CodecRead, DepthLimit) {
  struct Case {
    std::string name, body;
    bool ok;
  };
  const Case cases[] = {
      {"64 levels of arrays", NestedArrays(63), true},
      {"65 levels of arrays", NestedArrays(64), false},
      {"64 levels of objects", NestedObjects(64), true},
      {"65 levels of objects", NestedObjects(65), false},
      {"far too deep", NestedArrays(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    std::string err;
    ASSERT_EQ(test::ReadInto(c.body, s, err), c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(s.Name, "n");
    }
  }
}

// The reading checks keys and columns at compile time; these records show
// what it accepts and refuses.
struct TwoKeys {
  // Both members share the key "k" but have different columns, so only the key rule is broken.
  std::string A, B;
  static constexpr auto Fields() {
    return std::tuple{F("A", "k", "a", &TwoKeys::A), F("B", "k", "b", &TwoKeys::B)};
  }
};
// The reverse of TwoKeys: different keys, one shared column.
struct TwoColumns {
  std::string A, B;
  static constexpr auto Fields() {
    return std::tuple{F("A", "a", "c", &TwoColumns::A), F("B", "b", "c", &TwoColumns::B)};
  }
};
// An empty key or column may repeat, since it names nothing that could clash.
struct EmptyNamesRepeat {
  std::string A, B, C;
  static constexpr auto Fields() {
    return std::tuple{F("A", "", "", &EmptyNamesRepeat::A), F("B", "", "", &EmptyNamesRepeat::B),
                      F("C", "c", "c", &EmptyNamesRepeat::C)};
  }
};
// Keys and columns are judged separately: each faulty record fails one check and passes the other.
static_assert(!record::kUniqueKeys<TwoKeys> && record::kUniqueColumns<TwoKeys>);
static_assert(record::kUniqueKeys<TwoColumns> && !record::kUniqueColumns<TwoColumns>);
// Either clash alone makes the whole description invalid.
static_assert(!record::kValidDescription<TwoKeys> && !record::kValidDescription<TwoColumns>);
// These hold for records the tests read or write; Sample repeats the empty column in all six
// fields.
static_assert(record::kValidDescription<EmptyNamesRepeat> && record::kValidDescription<Sample>);
static_assert(record::kValidDescription<CaseKeys>);  // keys differ in case only
static_assert(!record::ValidDescription<TwoKeys> && record::ValidDescription<Nested>);

TEST(CodecWrite, Cases) {
  struct Case {
    std::string name;
    Sample in;
    std::string want;
  };
  // Sets all members, so nothing is omitted and the result shows the complete order of keys.
  Sample full;
  full.Name = "n";
  // Present but empty. kOmitEmpty drops an optional when it is absent, not when its string is
  // empty, so "mail":"" must appear.
  full.Mail = "";
  full.Code = "1302";
  full.Count = 7;
  full.List = {{"a"}, {"b"}};
  full.Kept = {{"k"}};
  // In the default record mail, code_number and kept disappear because of kOmitEmpty, while count
  // is written as 0 and the empty list as null. Reading that null gives an empty list again.
  const Case cases[] = {
      {"defaults: absent optional null, empty list null, omitted fields gone", Sample{},
       R"({"name":null,"count":0,"list":null})"},
      {"all present, empty optional still written", full,
       R"({"name":"n","mail":"","code_number":"1302","count":7,"list":[{"id":"a"},{"id":"b"}],"kept":[{"id":"k"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the text byte for byte, so a change in key order or an added blank fails.
    EXPECT_EQ(Write(c.in), c.want);
  }
}

TEST(CodecWrite, StringEscapes) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"html characters", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quotes and backslash", "\"\\", R"("\"\\")"},
      {"control characters", std::string("\n\r\t\x01\x1f", 5), R"("\n\r\t\u0001\u001f")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"UTF-8 kept as is", "暂时未定", "\"暂时未定\""},
      {"invalid byte", "a\xff", R"("a\ufffd")"},
      {"truncated sequence", "\xE6\x9A", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Appends to `out` and adds the quotes itself, which is why the expected texts include them.
    detail::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Writing and then reading must give back the same values even for text that needs escapes.
TEST(CodecWrite, RoundTripKeepsText) {
  Sample s;
  s.Name = "x<&>\xE2\x80\xA8y";
  // The length of 6 covers a, NUL, b, quote, backslash and newline. The 5000 letters after the
  // escapes make a long string with more text to follow, so a piece lost or repeated on the way
  // would show.
  s.Code = std::string("a\0b\"\\\n", 6) + std::string(5000, 'z') + "暂时未定";
  // The lowest value has no positive counterpart in 64 bits, so it catches code that parses the
  // digits first and negates afterwards.
  s.Count = INT64_MIN;
  s.List = {{"1"}, {""}};
  Sample back;
  std::string err;
  ASSERT_TRUE(test::ReadInto(Write(s), back, err)) << err;
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Code, s.Code);
  EXPECT_EQ(back.Count, s.Count);
  // Inner has no comparison operator, so the lists are compared through their written form; this
  // covers Mail and Kept as well.
  EXPECT_EQ(Write(back), Write(s));
}

}  // namespace
}  // namespace zandrel::json
