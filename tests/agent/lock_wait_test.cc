// A row lock held a little longer than the sessions' lock wait: the waiting
// role unit is refused by the server (1205) before the read limit could cut
// its connection, runs once more, and the second run gets the row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";

class LockWaitTest : public LoggedInAgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentConfig config = BaseConfig();
    // No db.lockWaitTimeout: its default (20 s) is lowered below this read
    // limit, to 2 s. With the server's own wait (50 s) the read limit would
    // end the statement as a lost connection instead.
    config.db_read_timeout = 3;
    StartLoggedIn(config);
  }
  static void TearDownTestSuite() { StopLoggedIn(); }
};

TEST_F(LockWaitTest, RoleUnitRunsAgainAfterALockWaitAndSucceeds) {
  ASSERT_TRUE(pool_->Exec("insert into user(account_id) values (?)", "lw-1").Ok());
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder.Ok()) << holder.Err().Text();
  ASSERT_TRUE(holder->Query("select id from user where account_id=? for update", "lw-1").Ok());

  const std::size_t from = agent_->Stdout().size();
  std::string out;
  Reply reply;
  std::thread client([&] {
    reply = Call(
        "PUT", kRoles,
        R"({"roles":[{"role_id":"lw-role","accounts":[{"accid":"lw-1","operation type":"0"}]}]})",
        &out);
  });
  // The lock is let go once the server has refused a statement of the first
  // run for its 2 s wait: the unit runs again, and the second run gets the row.
  EXPECT_TRUE(agent_->WaitForStdout("Lock wait timeout exceeded", from, 30s))
      << agent_->Stdout().substr(from);
  ASSERT_TRUE(holder->Rollback().Ok());
  client.join();

  EXPECT_EQ(reply.body, R"({"return":[{"code_number":"1313","roles":[{"role_id":"lw-1"}]}]})");
  EXPECT_NE(out.find("Lock wait timeout exceeded"), std::string::npos) << out;
  EXPECT_NE(out.find("role unit conflicted; running it again"), std::string::npos) << out;
  auto rows = pool_->Query("select group_name from user where account_id=?", "lw-1");
  ASSERT_TRUE(rows.Ok()) << rows.Err().Text();
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].At(0).value_or(""), "lw-role");
}

}  // namespace
}  // namespace zandrel::test
