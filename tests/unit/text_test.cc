// The printable form of outside text on standard output, in the log file and
// in the server's reports: control characters escaped, long text cut.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::text {
namespace {

// Feeds tables of short inputs to the text helpers and compares the results byte for byte. The
// Printable tests cover its two ways of cutting: by default the limit counts input bytes and a
// note tells how many were left out, while Cut::kQuiet limits the finished result and adds no
// note. The remaining tests pin the ASCII-only letter folding and the hex digit lookup, mostly at
// the bytes next to each accepted range.
TEST(Printable, EscapesControlCharactersAndCutsLongText) {
  struct Case {
    std::string name, in;
    std::size_t limit;
    std::string want;
  };
  // Inputs holding a NUL are built with an explicit length, as a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"plain text unchanged", "alice@example.com", 256, "alice@example.com"},
      {"UTF-8 unchanged", "账户管理", 256, "账户管理"},
      {"line breaks cannot forge a line", "u\r\nret--》", 256, "u\\r\\nret--》"},
      {"tab", "a\tb", 256, "a\\tb"},
      {"NUL, escape and DEL", std::string("a\0b\x1b\x7f", 5), 256, "a\\x00b\\x1b\\x7f"},
      {"exactly at the limit", "abcd", 4, "abcd"},
      {"past the limit", "abcdefgh", 4, "abcd...(4 more bytes)"},
      // "账" is three bytes: a cut inside it backs up to its start.
      {"cut never splits a character", "ab账户", 3, "ab...(6 more bytes)"},
      {"escapes count after the cut", "ab\ncd", 3, "ab\\n...(2 more bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in, c.limit), c.want);
  }
}

TEST(Printable, ThirtyMegabyteValueIsCut) {
  const std::string huge(30u << 20, 'u');
  // No limit is passed, so this also pins kValueLimit as the default.
  const std::string shown = Printable(huge);
  EXPECT_EQ(shown, std::string(kValueLimit, 'u') + "...(" +
                       std::to_string(huge.size() - kValueLimit) + " more bytes)");
}

TEST(Printable, QuietCutKeepsTheResultWithinTheLimit) {
  struct Case {
    std::string name, in;
    std::size_t limit;
    std::string want;
  };
  // In the last case the line break would become two characters, making five where four are
  // allowed, so the whole escape is dropped and "abc" remains.
  const Case cases[] = {
      {"plain", "disk full", 256, "disk full"},
      {"line breaks and tab", "a\nb\r\tc", 256, "a\\nb\\r\\tc"},
      {"other control bytes", std::string("x\0y\x1b\x7f", 5), 256, "x\\x00y\\x1b\\x7f"},
      {"cut at the limit", std::string(300, 'z'), 256, std::string(256, 'z')},
      {"an escape is not split", "abc\n", 4, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.in, c.limit, Cut::kQuiet), c.want);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string name, in, want;
  };
  // "@" and "[" lie just outside A to Z and differ from "`" and "{" only in the bit that separates
  // upper from lower case, so setting that bit without a range check would change them.
  const Case cases[] = {
      {"letters", "Content-TYPE", "content-type"},
      {"the bytes around the letters", "@[`{", "@[`{"},
      {"UTF-8 kept", "ÄÖ账", "ÄÖ账"},
      {"high bytes kept", "\xc0\xdf", "\xc0\xdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsciiLowered(c.in), c.want);
  }
}

TEST(AsciiCase, EqualityAndPrefixIgnoreOnlyLetterCase) {
  struct Case {
    std::string name, a, b;
    bool equal, prefix;  // a == b; a starts with b
  };
  // The UTF-8 forms of "Ä" and "ä" also differ only in that bit of their second byte, 0x84 against
  // 0xa4, and must still compare as different.
  const Case cases[] = {
      {"same", "eq", "eq", true, true},
      {"other case", "Bearer", "bEARER", true, true},
      {"longer text", "Bearer abc", "bearer", false, true},
      {"shorter text", "Bear", "bearer", false, false},
      {"@ is not `", "@", "`", false, false},
      {"[ is not {", "a[", "A{", false, false},
      {"UTF-8 compares exactly", "Ä", "ä", false, false},
      {"empty prefix", "x", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal);
    // Equality must hold both ways round; the prefix check has a direction, so it is made once.
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.equal);
    EXPECT_EQ(StartsWithIgnoringCase(c.a, c.b), c.prefix);
  }
}

TEST(HexValue, DigitsOfEitherCase) {
  struct Case {
    char in;
    int want;
  };
  // The refused characters include the direct neighbours of the three digit ranges. '\xff' is
  // negative where char is signed, which would expose a table lookup that uses the char as its
  // index unconverted.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.in));
    EXPECT_EQ(HexValue(c.in), c.want);
  }
}

}  // namespace
}  // namespace zandrel::text
