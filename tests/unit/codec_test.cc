#include "platform/json/codec.h"

#include <gtest/gtest.h>

namespace zandrel::json {
namespace {

using record::F;
using record::kOmitEmpty;

struct Inner {
  std::string Id;
  static constexpr auto Fields() { return std::tuple{F("Id", "id", "", &Inner::Id)}; }
};

struct Sample {
  std::optional<std::string> Name;
  std::optional<std::string> Mail;
  std::string Code;
  std::int64_t Count = 0;
  std::vector<Inner> List;
  std::vector<Inner> Kept;
  static constexpr auto Fields() {
    return std::tuple{F("Name", "name", "", &Sample::Name),
                      F("Mail", "mail", "", &Sample::Mail, kOmitEmpty),
                      F("Code", "code_number", "", &Sample::Code, kOmitEmpty),
                      F("Count", "count", "", &Sample::Count),
                      F("List", "list", "", &Sample::List),
                      F("Kept", "kept", "", &Sample::Kept, kOmitEmpty)};
  }
};

TEST(JsonRead, Cases) {
  struct Case {
    std::string name, body;
    bool ok;
    std::optional<std::string> want_name;
    std::string want_code;
    std::size_t want_list = 0;
  };
  const Case cases[] = {
      {"empty object", "{}", true, std::nullopt, ""},
      {"top-level null keeps the record", "null", true, std::nullopt, ""},
      {"exact key", R"({"name":"a"})", true, "a", ""},
      {"key in other case", R"({"NAME":"b"})", true, "b", ""},
      {"null leaves optional absent", R"({"name":null})", true, std::nullopt, ""},
      {"empty string is present", R"({"name":""})", true, "", ""},
      {"unknown keys ignored", R"({"x":1,"y":[1,{}],"name":"c"})", true, "c", ""},
      {"later duplicate wins", R"({"name":"first","name":"second"})", true, "second", ""},
      {"plain string", R"({"code_number":"1300"})", true, std::nullopt, "1300"},
      {"null leaves plain string empty", R"({"code_number":null})", true, std::nullopt, ""},
      {"list of records", R"({"list":[{"id":"1"},{"ID":"2"},null]})", true, std::nullopt, "", 3},
      {"number into string", R"({"name":5})", false},
      {"object into string", R"({"name":{}})", false},
      {"string into list", R"({"list":"x"})", false},
      {"string into integer", R"({"count":"5"})", false},
      {"fraction into integer", R"({"count":1.5})", false},
      {"array at top", R"([{"name":"a"}])", false},
      {"string at top", R"("name")", false},
      {"empty body", "", false},
      {"not JSON", "userName=a", false},
      {"trailing garbage", R"({"name":"a"} x)", false},
      {"two values", R"({} {})", false},
      {"unterminated", R"({"name":"a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    std::string err;
    bool ok = Read(c.body, s, err);
    ASSERT_EQ(ok, c.ok) << err;
    if (!ok) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(s.Name, c.want_name);
    EXPECT_EQ(s.Code, c.want_code);
    EXPECT_EQ(s.List.size(), c.want_list);
  }
}

TEST(JsonRead, InvalidUtf8BecomesReplacementCharacter) {
  Sample s;
  std::string err;
  ASSERT_TRUE(Read("{\"name\":\"a\xff" "b\"}", s, err)) << err;
  EXPECT_EQ(s.Name, "a\xEF\xBF\xBD" "b");
}

TEST(JsonWrite, Cases) {
  struct Case {
    std::string name;
    Sample in;
    std::string want;
  };
  Sample full;
  full.Name = "n";
  full.Mail = "";
  full.Code = "1302";
  full.Count = 7;
  full.List = {{"a"}, {"b"}};
  full.Kept = {{"k"}};
  const Case cases[] = {
      {"defaults: absent optional null, empty list null, omitted fields gone", Sample{},
       R"({"name":null,"count":0,"list":null})"},
      {"all present, empty optional still written", full,
       R"({"name":"n","mail":"","code_number":"1302","count":7,"list":[{"id":"a"},{"id":"b"}],"kept":[{"id":"k"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.in), c.want);
  }
}

TEST(JsonWrite, StringEscapes) {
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
    detail::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, RoundTripKeepsText) {
  Sample s;
  s.Name = "x<&>\xE2\x80\xA8y";
  Sample back;
  std::string err;
  ASSERT_TRUE(Read(Write(s), back, err)) << err;
  EXPECT_EQ(back.Name, s.Name);
}

}  // namespace
}  // namespace zandrel::json
