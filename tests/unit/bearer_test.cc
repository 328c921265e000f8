// The bearer token check of the SCIM routes: the header's form, the digest
// comparison, and the middleware with the login throttle.
#include "security/bearer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

namespace zandrel::security {
namespace {

using namespace std::chrono_literals;

// An empty result stands for no token. The scheme matches in either case but needs a space after
// it, so "Bearerabc" gives nothing; extra spaces before the token are skipped, while one inside it
// stays.
TEST(Bearer, TokenOfTheAuthorizationHeader) {
  const struct {
    const char* header;
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"}, {"bearer abc", "abc"}, {"BEARER   abc", "abc"}, {"Bearer", ""},
      {"Bearer ", ""},       {"Bearerabc", ""},     {"Basic abc", ""},       {"", ""},
      {"Bearer a b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(BearerToken(c.header), c.token);
  }
}

TEST(Bearer, AcceptsExactlyTheTokensWhoseDigestIsListed) {
  const std::vector<std::string> digests = {crypto::Sha256Hex("one"), crypto::Sha256Hex("two")};
  EXPECT_TRUE(BearerAccepted("one", digests));
  EXPECT_TRUE(BearerAccepted("two", digests));
  EXPECT_FALSE(BearerAccepted("three", digests));
  // A presented token is hashed before it is compared, so a listed digest is hashed once more and
  // matches nothing.
  EXPECT_FALSE(BearerAccepted(digests[0], digests)) << "the digest itself is no token";
  EXPECT_FALSE(BearerAccepted("one", {}));
}

// Sends requests through the middleware. The throttle belongs to the fixture, so its counts last
// from one Send to the next, and gtest's new fixture per test starts them afresh.
class BearerCheckTest : public ::testing::Test {
 protected:
  // The status of one request from `address` with `authorization`; `passed`
  // tells whether the handler ran.
  int Send(const std::string& address, const std::string& authorization, bool& passed) {
    http::Request r;
    r.remote = address + ":4000";
    if (!authorization.empty()) r.header.Set("Authorization", authorization);
    http::ResponseWriter w;
    passed = false;
    // Wrapped anew for each request because the inner handler captures this call's `passed` by
    // reference.
    handler_ = check_([&passed](http::ResponseWriter& out, http::Request&) {
      passed = true;
      out.WriteHeader(200);
    });
    handler_(w, r);
    return w.Status();
  }

  // Declared before `check_`, whose initializer uses it: members are initialized in order of
  // declaration.
  LoginThrottle throttle_{{3, 60s, 100, 0ms}};
  http::Middleware check_ =
      BearerCheck({crypto::Sha256Hex("right")}, throttle_,
                  [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(401); });
  http::Handler handler_;
};

TEST_F(BearerCheckTest, RightTokenPassesWrongOnesAreCountedPerAddress) {
  bool passed = false;
  EXPECT_EQ(Send("10.0.0.1", "Bearer right", passed), 200);
  EXPECT_TRUE(passed);
  EXPECT_EQ(Send("10.0.0.1", "", passed), 401);
  EXPECT_FALSE(passed);
  // Three wrong tokens reach the limit, after which even the right token gets 401 from this
  // address.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Send("10.0.0.1", "Bearer wrong", passed), 401);
    EXPECT_FALSE(passed);
  }
  EXPECT_EQ(Send("10.0.0.1", "Bearer right", passed), 401) << "the address is blocked";
  EXPECT_FALSE(passed);
  EXPECT_EQ(Send("10.0.0.2", "Bearer right", passed), 200) << "another address is not";
  EXPECT_TRUE(passed);
}

TEST_F(BearerCheckTest, MissingTokensAreNotCounted) {
  bool passed = false;
  // "Basic x" yields an empty token. Five such requests exceed the three that would block, so the
  // 200 that follows shows they left no count.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send("10.0.0.3", "Basic x", passed), 401);
  EXPECT_EQ(Send("10.0.0.3", "Bearer right", passed), 200);
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace zandrel::security
