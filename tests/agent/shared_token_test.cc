// Tokens shared through the database (auth.tokenStore: database): two agents
// on the program's one MariaDB, a token issued by one used on the other, its
// expiry and the cap judged across agents, a restart, what the table holds,
// and the replies when the table cannot be used.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"
#include "platform/mysql/row_mapper.h"
#include "security/token_store.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAccount = "/api/rest/aaaa/v1/security/users/u1001";

class SharedTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = TestPool();
    ASSERT_NE(pool_, nullptr);
    ASSERT_TRUE(pool_->Exec("delete from zandrel_token"));
  }

  static AgentConfig Config(std::int64_t lifetime = 0, std::int64_t max_tokens = 0) {
    AgentConfig config = BaseConfig();
    config.log_level = "info";
    config.accounts = {{"platform", HashPassword("shared-pw", "$6$")}};
    config.token_store = "database";
    config.token_lifetime = lifetime;
    config.max_tokens = max_tokens;
    return config;
  }

  // Logs in; the token, or empty text (the whole reply is in `reply`).
  static std::string Login(const Agent& agent, Reply* reply = nullptr) {
    Reply r = Post(agent, kLoginPath, R"({"userName":"platform","value":"shared-pw"})");
    if (reply != nullptr) *reply = r;
    const std::string head = R"({"X-Subject-Token":")";
    return r.body.starts_with(head) && r.body.size() == head.size() + 38
               ? r.body.substr(head.size(), 36)
               : "";
  }

  // An account read with `token`: status 200 with the account, or the refusal.
  static Reply Use(const Agent& agent, const std::string& token) {
    return Exchange(agent.Port(),
                    MakeRequest("GET", kAccount, "", "AccessToken: " + token + "\r\n"),
                    agent.Host());
  }
  static bool Works(const Agent& agent, const std::string& token) {
    Reply r = Use(agent, token);
    return r.Status() == 200 && r.body.find(R"("accid":"u1001")") != std::string::npos;
  }

  std::int64_t Rows() {
    auto rows = pool_->Query("select count(*) from zandrel_token");
    auto n = rows ? mysql::MapInt(*rows) : mysql::Result<std::int64_t>(rows.Err());
    return n ? *n : -1;
  }

  std::shared_ptr<mysql::Pool> pool_;
};

TEST_F(SharedTokenTest, TokenFromOneAgentWorksOnTheOther) {
  auto a = StartAgent(Config());
  auto b = StartAgent(Config());
  ASSERT_TRUE(a && b);
  const std::string from_a = Login(*a), from_b = Login(*b);
  ASSERT_EQ(from_a.size(), 36u);
  ASSERT_EQ(from_b.size(), 36u);
  // B has never seen A's token: it is confirmed from the table on B's worker.
  EXPECT_TRUE(Works(*b, from_a));
  EXPECT_TRUE(Works(*a, from_b));
  EXPECT_TRUE(Works(*a, from_a));
  EXPECT_TRUE(Works(*b, from_a));  // now from B's cache
  EXPECT_EQ(Rows(), 2);

  // The table holds each token's SHA-256 and nothing that contains the token.
  auto rows = pool_->Query("select token_hash,issued_at,expires_at from zandrel_token");
  ASSERT_TRUE(rows) << rows.Err().Text();
  std::vector<std::string> hashes;
  for (const mysql::Row& row : rows->rows) {
    for (std::size_t i = 0; i < row.Size(); ++i) {
      const std::string value = row.At(i).value_or("");
      for (const std::string& token : {from_a, from_b}) {
        EXPECT_EQ(value.find(token), std::string::npos) << value;
        EXPECT_EQ(value.find(token.substr(0, 8)), std::string::npos) << value;
      }
    }
    hashes.push_back(row.At(0).value_or(""));
  }
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::string> want = {security::TokenDigest(from_a), security::TokenDigest(from_b)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes, want);
}

// A token of the right form that no login issued is refused on the worker
// with the very reply that text of the wrong form gets on the header.
TEST_F(SharedTokenTest, ForgedTokenGetsTheUsualRefusal) {
  auto a = StartAgent(Config());
  ASSERT_TRUE(a);
  const std::string from = a->Stdout();
  Reply forged = Use(*a, "00000000-0000-0000-0000-000000000000");
  Reply malformed = Use(*a, "not-a-token");
  Reply absent = Exchange(a->Port(), MakeRequest("GET", kAccount), a->Host());
  for (const Reply* r : {&forged, &malformed, &absent}) {
    EXPECT_EQ(r->status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(r->body, R"({"error":{"errorCode":"1","errorInfo":")"
                       R"(The access token is missing, unknown or expired"}})");
    EXPECT_EQ(r->Header("content-type"), "application/json;charset=UTF-8");
  }
  // A refused token changes nothing: the role route never ran.
  Reply create = Exchange(
      a->Port(),
      MakeRequest("POST", "/api/rest/aaaa/v1/security/roles",
                  R"({"roles":[{"role_id":"st-forged","accounts":[{"accid":"st-forged-a"}]}]})",
                  "AccessToken: 0123abcd-0123-4567-89ab-0123456789ab\r\n"),
      a->Host());
  EXPECT_EQ(create.Status(), 401);
  auto row = pool_->QueryRow("select count(*) from `group` where name='st-forged'");
  ASSERT_TRUE(row && row->At(0));
  EXPECT_EQ(*row->At(0), "0");
}

TEST_F(SharedTokenTest, ExpiredTokenFailsOnBoth) {
  auto a = StartAgent(Config(/*lifetime=*/2));
  auto b = StartAgent(Config(/*lifetime=*/2));
  ASSERT_TRUE(a && b);
  const std::string token = Login(*a);
  ASSERT_EQ(token.size(), 36u);
  EXPECT_TRUE(Works(*a, token));
  EXPECT_TRUE(Works(*b, token));  // both caches hold it now
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Use(*a, token).Status(), 401);
  EXPECT_EQ(Use(*b, token).Status(), 401);
  // A new login replaces the expired row.
  const std::string next = Login(*b);
  EXPECT_TRUE(Works(*a, next));
  EXPECT_EQ(Rows(), 1);
}

TEST_F(SharedTokenTest, MaxTokensDropsTheOldestAcrossAgents) {
  auto a = StartAgent(Config(0, /*max_tokens=*/3));
  auto b = StartAgent(Config(0, /*max_tokens=*/3));
  ASSERT_TRUE(a && b);
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(Login(i % 2 == 0 ? *a : *b));
    ASSERT_EQ(tokens.back().size(), 36u) << i;
  }
  EXPECT_EQ(Rows(), 3);
  // Each agent refuses at once the dropped token the other one issued: it
  // never confirmed it, and the table no longer has it.
  EXPECT_EQ(Use(*b, tokens[0]).Status(), 401);
  EXPECT_EQ(Use(*a, tokens[1]).Status(), 401);
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(Works(*a, tokens[i])) << i;
    EXPECT_TRUE(Works(*b, tokens[i])) << i;
  }
  // Its own dropped token an agent confirmed when issuing it; once that answer is
  // older than the cache bound, the issuer refuses it too.
  std::this_thread::sleep_for(security::kTokenCacheAge + 500ms);
  EXPECT_EQ(Use(*a, tokens[0]).Status(), 401);
  EXPECT_EQ(Use(*b, tokens[1]).Status(), 401);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(Works(*a, tokens[i])) << i;
  EXPECT_EQ(Rows(), 3);
}

TEST_F(SharedTokenTest, TokenSurvivesARestartOfItsAgent) {
  auto a = StartAgent(Config());
  ASSERT_TRUE(a);
  const std::string token = Login(*a);
  ASSERT_EQ(token.size(), 36u);
  a.reset();  // SIGTERM, waited for
  a = StartAgent(Config());
  ASSERT_TRUE(a);
  EXPECT_TRUE(Works(*a, token));
}

// The table moved away: a login hands out no token (its usual empty reply)
// but is audited (the credentials were right), and a token that is not
// cached cannot be confirmed (503); back in place, both work again.
TEST_F(SharedTokenTest, TableUnusable) {
  auto a = StartAgent(Config());
  ASSERT_TRUE(a);
  const std::string before = Login(*a);
  ASSERT_EQ(before.size(), 36u);
  auto b = StartAgent(Config());
  ASSERT_TRUE(b);
  ASSERT_TRUE(pool_->Exec("rename table zandrel_token to zandrel_token_away"));
  const std::size_t audited = AuditRows("platform").size();
  Reply login;
  const std::string none = Login(*a, &login);
  EXPECT_EQ(AuditRows("platform").size(), audited + 1) << "a right login without a token";
  Reply unchecked = Use(*b, before);
  ASSERT_TRUE(pool_->Exec("rename table zandrel_token_away to zandrel_token"));
  EXPECT_EQ(none, "");
  EXPECT_EQ(login.Status(), 200);
  EXPECT_EQ(login.body, "{}");
  EXPECT_NE(a->Stdout().find("token not stored: "), std::string::npos) << a->Stdout();
  EXPECT_EQ(unchecked.Status(), 503);
  EXPECT_EQ(unchecked.body.find("u1001"), std::string::npos);
  EXPECT_TRUE(Works(*b, before));
  EXPECT_EQ(Login(*a).size(), 36u);
  EXPECT_EQ(AuditRows("platform").size(), audited + 2);
}

TEST_F(SharedTokenTest, UnknownStoreEndsTheStart) {
  AgentConfig config = Config();
  config.token_store = "redis";
  TempDir dir;
  const std::string file = dir.Write("zandrel.yaml", config.Yaml(dir.Path() + "/zandrel.log"));
  ASSERT_FALSE(file.empty());
  RunResult run = RunZandrel({"-c", file}, dir.Path());
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.out.find(R"(auth.tokenStore must be "memory" or "database", not "redis")"),
            std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace zandrel::test
