#pragma once
// What the SCIM agent tests share: the suite's one agent with the SCIM
// service on (one bearer token, kScimToken), a pool of the test's own, and
// reads of one column. A suite derives from ScimAgentTest; the agent starts
// before its first test and stops after its last. A suite that needs other
// settings hides SetUpTestSuite with its own, which calls StartScim.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_env.h"

namespace zandrel::test {

inline constexpr const char* kScimToken = "sc-test-bearer-token";

class ScimAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Starts the suite's agent with `config` and the SCIM service on;
  // `more_scim` is more YAML of the scim section, each line indented by two.
  static void StartScim(AgentConfig config, const std::string& more_scim = "");
  // Fails the test unless the agent runs and a test pool opens.
  void SetUp() override;

  // The first column of every row of `sql` with the one parameter `arg`
  // ("<NULL>" for NULL); a failed query fails the test.
  std::vector<std::string> Column(const std::string& sql, const std::string& arg);

  static inline Agent* agent_ = nullptr;
  std::shared_ptr<mysql::Pool> pool_;
};

}  // namespace zandrel::test
