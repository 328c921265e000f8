// Which scheme and host the credential post reads from its configured URL.
#include <gtest/gtest.h>

#include "function/credential_post.h"

namespace zandrel::function {
namespace {

TEST(SplitUrl, SchemeAndHost) {
  struct Case {
    std::string url, scheme, host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8090/test", "http", "127.0.0.1"},
      {"HTTPS://Platform.Example:443/a?b#c", "https", "platform.example"},
      {"http://user:pw@host.example/x", "http", "host.example"},
      {"http://[::1]:8080/p", "http", "::1"},
      {"http://host.example?q=1", "http", "host.example"},
      // No host: an empty or missing authority.
      {"http:///127.0.0.1:37090/p", "http", ""},
      {"http://", "http", ""},
      {"http://:8080/p", "http", ""},
      {"http://user@/p", "http", ""},
      {"http:127.0.0.1/p", "http", ""},
      {"http:/127.0.0.1/p", "http", ""},
      // No scheme.
      {"", "", ""},
      {"127.0.0.1:8090/test", "", ""},
      {"//host/p", "", ""},
      {"1http://host/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
  }
}

}  // namespace
}  // namespace zandrel::function
