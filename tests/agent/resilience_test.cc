// The agent when the database is down at start or loses its audit table, and
// under many requests at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// These tests run the agent against a database that is stopped, that lacks its audit table, or
// that serves many requests at once, and compare replies and printed lines with exact expected
// text. They share one database, so guard objects undo the damage in their destructors even when
// an assertion ends a test early. Each test logs in with an account name of its own, which keeps
// its audit rows apart from the others'. Output is read from an offset taken just before a
// request, so that earlier lines do not count.
constexpr const char* kTicketOne = R"({"ticket":"ticket-one"})";

// The values are pasted in without escaping, so neither may contain a quote or a backslash.
std::string LoginBody(const std::string& user, const std::string& password) {
  return R"({"userName":")" + user + R"(","value":")" + password + "\"}";
}

// Restarts the program's database when the test ends, unless it is running.
class RestartDbOnExit {
 public:
  ~RestartDbOnExit() {
    // Runs also when a failed assertion leaves the test early, so the tests after it find the
    // database up. An explicit Restart that failed is tried once more here.
    if (!restarted_) {
      EXPECT_TRUE(SharedDb().Restart());
    }
  }
  bool Restart() {
    restarted_ = SharedDb().Restart();
    return restarted_;
  }

 private:
  bool restarted_ = false;
};

TEST(DatabaseDown, AgentServesAndConnectsOnceTheDatabaseIsUp) {
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-down", HashPassword("down-pw", "$6$")}};
  ASSERT_TRUE(SharedDb().Stop());
  // Declared before the agent, so it is destroyed after it: the agent is gone by the time the
  // destructor brings the database back.
  RestartDbOnExit restart;

  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  // Starting without a database is not fatal: the agent prints the error and serves all the same.
  EXPECT_NE(agent->Stdout().find("\nconnect DB failed, err:"), std::string::npos)
      << agent->Stdout();
  EXPECT_EQ(agent->Stdout().find("连接数据库成功"), std::string::npos);

  std::size_t from = agent->Stdout().size();
  Reply r = Post(*agent, kTicketPath, kTicketOne);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, kTicketFailedReply);
  // A line break is put before the new output, so the message is found at the start of a line even
  // when it is the very first one.
  EXPECT_NE(("\n" + agent->Stdout().substr(from)).find("\n通过token查询失败: "), std::string::npos)
      << agent->Stdout().substr(from);

  // A login still gets its token; only its audit row is lost, with the lines.
  from = agent->Stdout().size();
  r = Post(*agent, kLoginPath, LoginBody("platform-down", "down-pw"));
  // 20 characters of {"X-Subject-Token":" plus a token of 36 and the closing "} of 2 make 58, so
  // the length alone tells a token reply from an error.
  EXPECT_EQ(r.body.size(), 58u) << r.body;
  const std::vector<std::string> lines = Lines(agent->Stdout().substr(from));
  // A minimum and not an exact number: the checks take the third line from the front and the last
  // two from the back, so further lines may stand between them.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "ret--》");
  EXPECT_EQ(lines.back(), "日志插入失败");
  EXPECT_FALSE(lines[lines.size() - 2].empty());

  // No database, so no account can be looked up: an update or a deletion
  // lists each of its accounts as failed (they may well exist), with the
  // lookup's line.
  const std::string token = r.body.substr(std::string(R"({"X-Subject-Token":")").size(), 36);
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    from = agent->Stdout().size();
    Reply changed = Exchange(agent->Port(),
                             MakeRequest(method, "/api/rest/aaaa/v1/security/users",
                                         R"({"accounts":[{"accid":"u1001"},{"accid":"u1002"}]})",
                                         "AccessToken: " + token + "\r\n"),
                             agent->Host());
    EXPECT_EQ(changed.body,
              R"({"return":[{"code_number":"1303","accid":[{"id":"u1001"},{"id":"u1002"}]}]})");
    // The agent prints "falied" in this spelling, and the expected text has to match it byte for
    // byte. The lookup error comes directly before the account's own line.
    EXPECT_NE(
        agent->Stdout().find(" query accid: database not connected\n加入falied u1001\n", from),
        std::string::npos)
        << agent->Stdout().substr(from);
  }

  ASSERT_TRUE(restart.Restart());
  // The agent tries again at most every few seconds, when a request needs it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string body;
  // The ticket request is itself what makes the agent reconnect, so it is repeated until the right
  // reply comes or 60 seconds have passed.
  while (std::chrono::steady_clock::now() < deadline) {
    body = Post(*agent, kTicketPath, kTicketOne).body;
    if (body == kTicketOneReply) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(body, kTicketOneReply);
  EXPECT_NE(agent->Stdout().find("\n连接数据库成功\n"), std::string::npos) << agent->Stdout();

  r = Post(*agent, kLoginPath, LoginBody("platform-down", "down-pw"));
  EXPECT_EQ(r.body.size(), 58u) << r.body;
  // One row for two logins: the row lost while the database was down is not written later.
  EXPECT_EQ(AuditRows("platform-down").size(), 1u);
}

TEST(DatabaseDown, RoleUnitsWithoutATransactionRunNothing) {
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-rolesdown", HashPassword("rolesdown-pw", "$6$")}};
  ASSERT_TRUE(SharedDb().Stop());
  RestartDbOnExit restart;
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  Reply login = Post(*agent, kLoginPath, LoginBody("platform-rolesdown", "rolesdown-pw"));
  ASSERT_EQ(login.body.size(), 58u) << login.body;
  // The same cut as in the test above, with the lengths written out: from position 20, 36
  // characters.
  const std::string token = "AccessToken: " + login.body.substr(20, 36) + "\r\n";

  struct Case {
    // An empty line means that the method has no further printed line to check.
    std::string method, body, reply, line;
  };
  const Case cases[] = {
      {"POST", R"({"roles":[{"role_id":"rd-role","accounts":[{"accid":"rd-a"}]}]})",
       R"({"return":[{"code_number":"1310","role_id":"rd-role","accounts":[{"accid":""}]}]})", ""},
      {"PUT",
       R"({"roles":[{"role_id":"rd-role","accounts":[{"accid":"rd-a","operation type":"0"}]}]})",
       R"({"return":[{"code_number":"1314","roles":[{"role_id":"rd-a"}]}]})", ""},
      {"DELETE", R"({"roles":[{"role_id":"rd-role"}]})",
       R"({"return":[{"code_number":"1311","roles":null},{"code_number":"1312","roles":[{"role_id":"rd-role"}]}]})",
       "删除falied rd-role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::size_t from = agent->Stdout().size();
    Reply r = Exchange(agent->Port(),
                       MakeRequest(c.method, "/api/rest/aaaa/v1/security/roles", c.body, token),
                       agent->Host());
    EXPECT_EQ(r.body, c.reply);
    const std::vector<std::string> lines = Lines(agent->Stdout().substr(from));
    // Whole lines are compared and exactly one must match, so each request tries to open one
    // transaction and does not try again for each role or account.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "创建tx失败 database not connected"), 1)
        << agent->Stdout().substr(from);
    if (!c.line.empty()) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), c.line), 1) << agent->Stdout().substr(from);
    }
  }
}

// Moves the audit table away for the life of the object.
class AuditTableAway {
 public:
  AuditTableAway() {
    if (auto pool = TestPool()) {
      auto moved = pool->Exec("rename table `4a_log` to `4a_log_away`");
      EXPECT_TRUE(moved) << moved.Err().Text();
      // Remembered only when the rename succeeded, so the destructor does not try to move back a
      // table that never left.
      moved_ = moved.Ok();
    }
  }
  ~AuditTableAway() {
    if (!moved_) return;
    auto pool = TestPool();
    // Without a pool an error is made locally, so that a table left away shows as a test failure
    // and is not passed over in silence.
    auto back = pool ? pool->Exec("rename table `4a_log_away` to `4a_log`")
                     : mysql::Result<std::uint64_t>(mysql::Error::Local("no pool"));
    EXPECT_TRUE(back) << back.Err().Text();
  }
  bool Moved() const { return moved_; }

 private:
  bool moved_ = false;
};

TEST(AuditFailure, LoginKeepsItsTokenAndPrintsTheError) {
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-noaudit", HashPassword("noaudit-pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  // Created after the agent has started, so the agent connects normally and loses the table while
  // running. Being declared later, it is also destroyed first and puts the table back before the
  // agent ends.
  AuditTableAway away;
  ASSERT_TRUE(away.Moved());

  const std::size_t from = agent->Stdout().size();
  Reply r = Post(*agent, kLoginPath, LoginBody("platform-noaudit", "noaudit-pw"));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Header("content-type"), "application/json;charset=UTF-8");
  EXPECT_EQ(r.body.size(), 58u) << r.body;
  const std::vector<std::string> lines = Lines(agent->Stdout().substr(from));
  // Here the number is exact, because the database is up and no connection errors mix in.
  ASSERT_EQ(lines.size(), 5u) << agent->Stdout().substr(from);
  EXPECT_EQ(lines[0], "accid: platform-noaudit");
  // The line is compared whole, so it also shows that nothing of the password follows the colon.
  EXPECT_EQ(lines[1], "password:");
  EXPECT_EQ(lines[2], "ret--》");
  // 1146 with state 42S02 is MySQL's error for a table that does not exist, which is what the
  // rename causes.
  EXPECT_TRUE(lines[3].starts_with("Error 1146 (42S02): ")) << lines[3];
  EXPECT_NE(lines[3].find("4a_log"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "日志插入失败");
}

TEST(Concurrency, TwentyFiveRequestsAtOnceAllAnswerCorrectly) {
  AgentConfig config = BaseConfig();
  config.accounts = {{"platform-many", HashPassword("many-pw", "$6$")}};
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);

  constexpr int kRequests = 25;
  // Sized before the threads start, so each writes its own element and the vector never moves; no
  // lock is needed, as the replies are read only after the joins.
  std::vector<Reply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value, because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      replies[static_cast<std::size_t>(i)] =
          i % 2 == 0 ? Post(*agent, kTicketPath, kTicketOne)
                     : Post(*agent, kLoginPath, LoginBody("platform-many", "many-pw"));
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> tokens;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const Reply& r = replies[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.Status(), 200);
    if (i % 2 == 0) {
      EXPECT_EQ(r.body, kTicketOneReply);
    } else {
      EXPECT_EQ(r.body.size(), 58u) << r.body;
      tokens.insert(r.body);
    }
  }
  // Even numbers from 0 to 24 ask for tickets, 13 in all, and odd ones log in, 25 / 2 = 12. Twelve
  // entries in the set mean that no two logins were given the same token.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kRequests / 2));
  EXPECT_EQ(AuditRows("platform-many").size(), static_cast<std::size_t>(kRequests / 2));
  // The word means "failed" and is part of the agent's failure lines, so its absence shows that no
  // request hit an error hidden behind a good reply.
  EXPECT_EQ(agent->Stdout().find("失败"), std::string::npos) << agent->Stdout();
}

}  // namespace
}  // namespace zandrel::test
