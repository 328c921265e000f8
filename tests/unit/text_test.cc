// The printable form of outside text on standard output, in the log file and
// in the server's reports: control characters escaped, long text cut.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zandrel::text {
namespace {

TEST(Printable, EscapesControlCharactersAndCutsLongText) {
  struct Case {
    std::string name, in;
    std::size_t limit;
    std::string want;
  };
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

}  // namespace
}  // namespace zandrel::text
