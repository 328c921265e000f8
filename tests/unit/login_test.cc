// The check of platform credentials against crypt(3) hashes.
#include "function/login.h"

#include <gtest/gtest.h>

#include "support/agent.h"

namespace zandrel::function {
namespace {

TEST(VerifyAgainst, Table) {
  const std::string sha = test::HashPassword("sha-pw", "$6$");
  const std::string yes = test::HashPassword("yes-pw", "$y$");
  ASSERT_TRUE(sha.starts_with("$6$")) << sha;
  ASSERT_TRUE(yes.starts_with("$y$")) << yes;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyAgainst(accounts, c.user, c.password), c.want);
  }
}

TEST(VerifyAgainst, NoAccountsRefusesEverything) {
  EXPECT_FALSE(VerifyAgainst({}, "", ""));
  EXPECT_FALSE(VerifyAgainst({}, "alpha", "sha-pw"));
}

TEST(VerifyAgainst, EmptyCredentialsPassOnlyWhenConfigured) {
  const std::vector<config::AuthAccount> accounts = {{"", test::HashPassword("", "$6$")}};
  EXPECT_TRUE(VerifyAgainst(accounts, "", ""));
  EXPECT_FALSE(VerifyAgainst(accounts, "", "x"));
}

}  // namespace
}  // namespace zandrel::function
