#include "agent/scim_agent.h"

#include "platform/crypto.h"

namespace zandrel::test {

void ScimAgentTest::SetUpTestSuite() { StartScim(BaseConfig()); }

void ScimAgentTest::StartScim(AgentConfig config, const std::string& more_scim) {
  config.log_level = "info";
  config.extra_yaml =
      "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(kScimToken) + "\"\n" + more_scim;
  agent_ = StartAgent(config).release();
}

void ScimAgentTest::TearDownTestSuite() {
  delete agent_;
  agent_ = nullptr;
}

void ScimAgentTest::SetUp() {
  ASSERT_NE(agent_, nullptr);
  pool_ = TestPool();
  ASSERT_NE(pool_, nullptr);
}

std::vector<std::string> ScimAgentTest::Column(const std::string& sql, const std::string& arg) {
  std::vector<std::string> out;
  auto rows = pool_->Query(sql, arg);
  if (!rows) {
    ADD_FAILURE() << rows.Err().Text();
    return out;
  }
  for (const auto& row : rows->rows) out.push_back(row.At(0).value_or("<NULL>"));
  return out;
}

}  // namespace zandrel::test
