// Strings as the reader receives them: whole, or in several parts when they
// hold escapes or are long, with invalid UTF-8 anywhere in them.
#include <gtest/gtest.h>

#include "platform/json/codec.h"
#include "support/json_read.h"

namespace zandrel::json {
namespace {

using record::F;

// One member for each way a string is stored: optional, plain and as a list element.
struct Texts {
  std::optional<std::string> Name;
  std::string Code;
  std::vector<std::string> Tags;
  static constexpr auto Fields() {
    return std::tuple{F("Name", "name", "", &Texts::Name), F("Code", "code", "", &Texts::Code),
                      F("Tags", "tags", "", &Texts::Tags)};
  }
};

// U+FFFD in UTF-8, three bytes long; the reader puts one in place of each invalid byte.
const std::string kFffd = "\xEF\xBF\xBD";

// Reads `literal` (the JSON text between the quotes) into an optional string,
// a plain string and two list elements, and checks each against `want`.
void ExpectReadsAs(const std::string& literal, const std::string& want) {
  // The literal goes in unescaped, so it may hold JSON escapes or raw invalid bytes.
  const std::string q = "\"" + literal + "\"";
  const std::string body =
      "{\"name\":" + q + ",\"code\":" + q + ",\"tags\":[" + q + ",\"-\"," + q + "]}";
  Texts t;
  std::string err;
  ASSERT_TRUE(test::ReadInto(body, t, err)) << err;
  EXPECT_EQ(t.Name, want);
  EXPECT_EQ(t.Code, want);
  // The "-" between the two copies shows that no part of one string leaks into the next element.
  // The size is asserted first because the lines below index the list.
  ASSERT_EQ(t.Tags.size(), 3u);
  EXPECT_EQ(t.Tags[0], want);
  EXPECT_EQ(t.Tags[1], "-");
  EXPECT_EQ(t.Tags[2], want);
}

TEST(CodecStrings, Escapes) {
  struct Case {
    std::string name, literal, want;
  };
  // Expected values with a NUL are built with a length, since a plain literal would end at the
  // NUL. In "sequence cut by an escape" the bytes E6 and 9A are replaced separately, so halves are
  // not joined across the escape.
  const Case cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", ""},
      {"NUL escape", R"(a\u0000b)", std::string("a\0b", 3)},
      {"NUL escape alone", R"(\u0000)", std::string(1, '\0')},
      {"short escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"BMP escape", R"(\u6682\u65f6)", "暂时"},
      {"surrogate pair", R"(x\ud83d\ude00y)", "x\xF0\x9F\x98\x80y"},
      {"raw UTF-8 between escapes", "\\n暂\\t", "\n暂\t"},
      {"invalid byte", "a\xff", "a" + kFffd},
      {"truncated sequence", "\xE6\x9A", kFffd + kFffd},
      {"overlong form", "\xC0\xAF", kFffd + kFffd},
      {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"sequence cut by an escape", "\xE6\\n\x9A", kFffd + "\n" + kFffd},
      {"invalid byte after an escape", "\\u0041\xff", "A" + kFffd},
      {"escaped replacement character stays", R"(\ufffd)", kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReadsAs(c.literal, c.want);
  }
}

TEST(CodecStrings, LongAndInParts) {
  struct Case {
    std::string name, literal, want;
  };
  std::vector<Case> cases = {
      {"long without escapes", std::string(1 << 20, 'a'), std::string(1 << 20, 'a')},
      {"many escapes",
       [] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "\\n\\u0000";
         return s;
       }(),
       [] {
         std::string s;
         // The length of 2 keeps the NUL; 20,000 rounds give 40,000 bytes.
         for (int i = 0; i < 20000; ++i) s += std::string("\n\0", 2);
         return s;
       }()},
  };
  // After an escape the text arrives in parts of a few kilobytes; move a
  // multi-byte character, an invalid byte and a surrogate pair across every
  // position near the first few part ends.
  for (std::size_t fill : {4080u, 8180u}) {
    // The pad runs from 4080 to 4103 and from 8180 to 8203 bytes, which moves the tested
    // characters across 4096 and 8192 one byte at a time.
    for (std::size_t k = fill; k < fill + 24; ++k) {
      const std::string pad(k, 'p');
      cases.push_back(
          {"character after " + std::to_string(k), "\\n" + pad + "暂z", "\n" + pad + "暂z"});
      // E6 9A lacks its third byte, so both bytes are replaced and the "z" survives. The letter
      // after a C++ hex escape must not be a hex digit, or it would become part of the escape.
      cases.push_back({"invalid byte after " + std::to_string(k), "\\n" + pad + "\xE6\x9Az",
                       "\n" + pad + kFffd + kFffd + "z"});
      cases.push_back({"surrogate pair after " + std::to_string(k), "\\n" + pad + "\\ud83d\\ude00z",
                       "\n" + pad + "\xF0\x9F\x98\x80z"});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReadsAs(c.literal, c.want);
  }
}

// A key is compared after its escapes are decoded and as a whole, even when it arrives in parts.
// Keys that match no field are skipped, so the body still reads.
TEST(CodecStrings, KeysInParts) {
  struct Case {
    std::string name, key;
    bool matches;
  };
  const Case cases[] = {
      {"escaped letters", R"(\u006e\u0061\u006d\u0065)", true},
      {"escaped letters in other case", R"(\u004EAmE)", true},
      {"long key with escapes", std::string(5000, 'n') + "\\n" + std::string(5000, 'a'), false},
      {"field key followed by more", "name\\u0000", false},
      {"field key as prefix of a long key", "name" + std::string(9000, 'x'), false},
      {"invalid byte in the key", "nam\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texts t;
    std::string err;
    ASSERT_TRUE(test::ReadInto("{\"" + c.key + "\":\"v\"}", t, err)) << err;
    EXPECT_EQ(t.Name.has_value(), c.matches);
  }
}

// Unlike invalid raw bytes, which are replaced, a malformed escape fails the whole reading: a lone
// half of a surrogate pair, too few hex digits or an unknown letter.
TEST(CodecStrings, BadEscapesRefused) {
  for (const std::string literal : {R"(\ud800)", R"(\ud800x)", R"(\ude00)", R"(\u12)", R"(\q)"}) {
    SCOPED_TRACE(literal);
    Texts t;
    std::string err;
    EXPECT_FALSE(test::ReadInto("{\"name\":\"" + literal + "\"}", t, err));
    EXPECT_FALSE(err.empty());
  }
}

}  // namespace
}  // namespace zandrel::json
