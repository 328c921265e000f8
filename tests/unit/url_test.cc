// The authority a reply's URLs may be made from (a request's Host) and the
// base URL a setting may give: what is taken and what is refused.
#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zandrel::url {
namespace {

// One row of a table: the name goes only into the failure trace, and the input is a std::string so
// that rows can build long values at run time, such as std::string(251, 'h') + ":443".
struct Case {
  std::string name, in;
  bool want;  // accepted
};

// Runs a predicate over a whole table. Both IsHostAndPort and IsBaseUrl fit the function pointer,
// so each test differs only in its rows.
void ExpectEach(const std::vector<Case>& cases, bool (*accepts)(std::string_view)) {
  for (const Case& c : cases) {
    // The trace lasts for one pass of the loop, so a failure names its own row. EXPECT_EQ does not
    // stop the test, and later rows still run after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepts(c.in), c.want);
  }
}

// The length limit covers host and port together: 251 bytes plus the four of ":443" make 255,
// which is accepted, while 256 is refused. A port is bounded by its digits as well as its value:
// "h:000080" is refused although it amounts to 80. Percent escapes are accepted in a name but not
// inside brackets, as the zone row shows.
TEST(Url, HostAndPort) {
  ExpectEach(
      {
          {"name", "idm.example.com", true},
          {"name with port", "idm.example.com:8443", true},
          {"single label", "localhost", true},
          {"IPv4", "10.1.2.3", true},
          {"IPv4 with port", "10.1.2.3:80", true},
          {"bracketed IPv6", "[::1]", true},
          {"bracketed IPv6 with port", "[2001:db8::7]:8080", true},
          {"IPv4 inside IPv6", "[::ffff:10.1.2.3]:1", true},
          {"percent escape", "b%C3%BCro.example", true},
          {"sub-delimiters", "a-b_c~d!$&'()*+,;=", true},
          {"port 65535", "h:65535", true},
          {"255 bytes", std::string(251, 'h') + ":443", true},
          {"empty", "", false},
          {"256 bytes", std::string(256, 'h'), false},
          {"port alone", ":80", false},
          {"empty port", "h:", false},
          {"port 65536", "h:65536", false},
          {"six-digit port", "h:000080", false},
          {"port with a sign", "h:+80", false},
          {"two ports", "h:80:81", false},
          {"user information", "user@h", false},
          {"path", "h/x", false},
          {"query", "h?x", false},
          {"fragment", "h#x", false},
          {"blank", "h x", false},
          {"quote", "h\"x", false},
          {"backslash", "h\\x", false},
          {"control character", "h\r\nx", false},
          {"UTF-8 not escaped", "büro.example", false},
          {"broken percent escape", "h%4", false},
          {"percent escape not hex", "h%zz", false},
          {"IPv6 without brackets", "2001:db8::7", false},
          {"bracket not closed", "[::1", false},
          {"no IPv6 in brackets", "[h.example]", false},
          {"IPv6 with a zone", "[fe80::1%25eth0]", false},
          {"empty brackets", "[]", false},
          {"text after the brackets", "[::1]x", false},
      },
      IsHostAndPort);
}

TEST(Url, BaseUrl) {
  ExpectEach(
      {
          {"https with path", "https://idm.example.com/scim/v2", true},
          {"http with port", "http://10.1.2.3:8090/scim/v2", true},
          {"scheme in capitals", "HTTPS://idm.example.com/scim/v2", true},
          {"no path", "https://idm.example.com", true},
          {"trailing slash", "https://idm.example.com/scim/v2/", true},
          {"bracketed IPv6", "http://[::1]:8090/scim/v2", true},
          {"escaped path", "https://h/a%20b/scim", true},
          {"1024 bytes", "https://h/" + std::string(1024 - 10, 'p'), true},
          {"1025 bytes", "https://h/" + std::string(1025 - 10, 'p'), false},
          {"empty", "", false},
          {"relative", "/scim/v2", false},
          {"no scheme", "idm.example.com/scim/v2", false},
          {"other scheme", "ftp://idm.example.com/scim", false},
          {"no host", "https:///scim/v2", false},
          {"user information", "https://u:p@idm.example.com/scim", false},
          {"query", "https://idm.example.com/scim?x=1", false},
          {"fragment", "https://idm.example.com/scim#x", false},
          {"blank in the path", "https://idm.example.com/sc im", false},
          {"broken escape in the path", "https://h/a%2", false},
          {"bad port", "https://idm.example.com:99999/scim", false},
      },
      IsBaseUrl);
}

TEST(Url, PercentDecodeRefusesABrokenEscape) {
  struct Decoded {
    std::string name, in;
    bool ok;
    std::string want;  // when ok
  };
  const Decoded cases[] = {
      {"plain", "/scim/v2/Users", true, "/scim/v2/Users"},
      {"escapes of either case", "/a%2Fb%2fc", true, "/a/b/c"},
      {"plus stays a plus", "/a+b", true, "/a+b"},
      {"escaped NUL and high byte", "%00%FF", true, std::string("\0\xff", 2)},
      {"UTF-8 by escapes", "%E8%B4%A6", true, "账"},
      {"empty", "", true, ""},
      {"escape cut at the end", "/a%2", false, ""},
      {"lone percent", "/a%", false, ""},
      {"not hexadecimal", "/a%G0", false, ""},
      {"second digit not hexadecimal", "/a%0z", false, ""},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty to prove that a successful decode replaces the old content. The "empty" row
    // depends on this: out must become "", not stay "left over".
    std::string out = "left over";
    EXPECT_EQ(PercentDecode(c.in, out), c.ok);
    // After a refusal only the return value is checked, so these rows promise nothing about what
    // out then holds.
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// Unlike PercentDecode, this decoder returns its text directly and has no failure result: a broken
// escape passes through unchanged. Decoding happens once, so "a%2Bb" gives "a+b" and the resulting
// plus is not turned into a space.
TEST(Url, QueryComponentKeepsWhatIsNoEscape) {
  struct Decoded {
    std::string name, in, want;
  };
  const Decoded cases[] = {
      {"plus is a space", "userName+eq+%22a%22", "userName eq \"a\""},
      {"escaped plus is a plus", "a%2Bb", "a+b"},
      {"lower-case escape", "%2c", ","},
      {"broken escape kept", "100%", "100%"},
      {"escape cut at the end kept", "a%4", "a%4"},
      {"not hexadecimal kept", "%zz1", "%zz1"},
  };
  for (const Decoded& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeQueryComponent(c.in), c.want);
  }
}

// Escaping works byte by byte, so one three-byte UTF-8 character becomes three escapes. The
// percent sign must itself be escaped, or decoding could not tell it from the start of an escape.
TEST(Url, PercentEncodingKeepsOnlyUnreservedBytes) {
  struct Encoded {
    std::string name, in, want;
  };
  const Encoded cases[] = {
      {"unreserved kept", "aZ09-._~", "aZ09-._~"},
      {"slash and blank", "a/b c", "a%2Fb%20c"},
      {"upper-case hexadecimal", "\x7f", "%7F"},
      {"UTF-8 bytes", "账", "%E8%B4%A6"},
      {"percent itself", "%", "%25"},
  };
  for (const Encoded& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix shows that encoding appends to out, and that slashes already there are left alone
    // while a slash in the input becomes %2F.
    std::string out = "/Users/";
    AppendPercentEncoded(out, c.in);
    EXPECT_EQ(out, "/Users/" + c.want);
    // What is written decodes back to what was given.
    std::string back;
    // "/Users/" is 7 bytes, so substr(7) leaves just the encoded part. The offset must change
    // along with the prefix.
    EXPECT_TRUE(PercentDecode(out.substr(7), back));
    EXPECT_EQ(back, c.in);
  }
}

}  // namespace
}  // namespace zandrel::url
