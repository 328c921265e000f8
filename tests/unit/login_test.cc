// The check of platform credentials against crypt(3) hashes.
#include "function/login.h"

#include <gtest/gtest.h>

#include "platform/metrics.h"
#include "platform/run_task.h"
#include "support/agent.h"

namespace zandrel::function {
namespace {

TEST(VerifyAgainst, Table) {
  const std::string sha = test::HashPassword("sha-pw", "$6$");
  const std::string yes = test::HashPassword("yes-pw", "$y$");
  // Checks that hashing used the requested method; otherwise the SHA-512 and yescrypt rows would
  // not cover the formats they name.
  ASSERT_TRUE(sha.starts_with("$6$")) << sha;
  ASSERT_TRUE(yes.starts_with("$y$")) << yes;
  // The last three can match no password: an empty hash, text that is no crypt hash, and a real
  // hash short of its last five characters. The garbage row even offers the stored text itself as
  // the password.
  const std::vector<config::AuthAccount> accounts = {
      {"alpha", sha},
      {"beta", yes},
      {"no-hash", ""},
      {"garbage", "not-a-crypt-hash"},
      {"truncated", sha.substr(0, sha.size() - 5)},
  };
  struct Case {
    std::string name, user, password;
    bool want;
  };
  // Strings holding a NUL are built with an explicit length, as a plain literal would end at it:
  // 11 is "sha-pw" (6), the NUL and "tail" (4).
  const Case cases[] = {
      {"SHA-512, right password", "alpha", "sha-pw", true},
      {"SHA-512, wrong password", "alpha", "sha-pw ", false},
      {"yescrypt, right password", "beta", "yes-pw", true},
      {"yescrypt, wrong password", "beta", "YES-PW", false},
      {"password of the other account", "alpha", "yes-pw", false},
      {"unknown user", "gamma", "sha-pw", false},
      {"user name compared exactly", "Alpha", "sha-pw", false},
      {"empty password", "alpha", "", false},
      {"empty user and password", "", "", false},
      {"empty hash", "no-hash", "", false},
      {"garbage hash", "garbage", "not-a-crypt-hash", false},
      {"truncated hash", "truncated", "sha-pw", false},
      // crypt(3) stops at a NUL: the text after it must not be ignored.
      {"password, NUL, more", "alpha", std::string("sha-pw\0tail", 11), false},
      {"password, NUL", "alpha", std::string("sha-pw\0", 7), false},
      {"user name with NUL", std::string("alpha\0", 6), "sha-pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyAgainst(accounts, c.user, c.password), c.want);
  }
}

// Counts the hash computations of one VerifyAgainst call.
struct CountingCheck {
  // Static because the check is passed as a plain function pointer and cannot carry state; it has
  // to be cleared before each measured call.
  static inline std::vector<std::string> hashes;
  static bool Check(const std::string&, const std::string& hash) {
    hashes.push_back(hash);
    return false;
  }
};

// A name that is unknown or has no hash is still checked against the first non-empty hash, here
// alpha's, as "no-hash" is skipped. Without that, such a refusal would come back sooner and show
// which names exist.
TEST(VerifyAgainst, UnknownNameCostsTheSameHashWork) {
  const std::vector<config::AuthAccount> accounts = {
      {"no-hash", ""}, {"alpha", "$6$aaaa$hash-a"}, {"beta", "$y$bbbb$hash-b"}};
  struct Case {
    std::string name, user;
    std::vector<std::string> want;  // the hashes computed against
  };
  const Case cases[] = {
      {"known name", "beta", {"$y$bbbb$hash-b"}},
      {"unknown name: the first configured hash", "gamma", {"$6$aaaa$hash-a"}},
      {"name without a hash", "no-hash", {"$6$aaaa$hash-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCheck::hashes.clear();
    EXPECT_FALSE(VerifyAgainst(accounts, c.user, "pw", &CountingCheck::Check));
    EXPECT_EQ(CountingCheck::hashes, c.want);
  }
}

// With no accounts there is no hash to fall back on, and even empty credentials are refused.
TEST(VerifyAgainst, NoAccountsRefusesEverything) {
  EXPECT_FALSE(VerifyAgainst({}, "", ""));
  EXPECT_FALSE(VerifyAgainst({}, "alpha", "sha-pw"));
}

// The empty name matches only because an account with that name exists and its hash was made from
// the empty password.
TEST(VerifyAgainst, EmptyCredentialsPassOnlyWhenConfigured) {
  const std::vector<config::AuthAccount> accounts = {{"", test::HashPassword("", "$6$")}};
  EXPECT_TRUE(VerifyAgainst(accounts, "", ""));
  EXPECT_FALSE(VerifyAgainst(accounts, "", "x"));
}

TEST(Authentication, BodiesRefusedBeforeTheCheckAreCountedByCause) {
  auto& logins = metrics::Default().AddCounter("zandrel_logins_total", "", {"result"});
  auto& refusals = metrics::Default().AddCounter("zandrel_login_refusals_total", "", {"cause"});
  struct Case {
    std::string name, body, cause;
  };
  const Case cases[] = {
      {"not JSON", "{userName:", "unreadable_body"},
      {"wrong kind", R"({"userName":1,"value":"x"})", "unreadable_body"},
      {"value missing", R"({"userName":"platform"})", "missing_field"},
      {"userName null", R"({"userName":null,"value":"x"})", "missing_field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default registry outlives a row and "refused" grows with each one, so the test compares
    // differences, not totals.
    const std::uint64_t refused_before = logins.With({"refused"}).Value();
    const std::uint64_t cause_before = refusals.With({c.cause}).Value();
    http::Request r;
    r.remote = "192.0.2.7:5000";
    r.body = c.body;
    http::ResponseWriter w;
    RunTask([&] { return Authentication(w, r); });
    // The reply is the same for each cause; only the counters tell them apart.
    EXPECT_EQ(w.Body(), "{}");
    EXPECT_EQ(logins.With({"refused"}).Value() - refused_before, 1u);
    EXPECT_EQ(refusals.With({c.cause}).Value() - cause_before, 1u);
  }
}

}  // namespace
}  // namespace zandrel::function
