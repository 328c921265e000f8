// A COMMIT the database receives and does not answer in time: the agent
// reaches the database through a proxy of the test that stops the server
// (SIGSTOP) the moment a COMMIT passes, so the COMMIT waits in the server's
// socket while the agent's read limit runs out. The agent settles the
// outcome on another connection before answering: resumed in time, the
// write is answered as done; still stopped, the reply fails the elements
// and "commit outcome unknown" names them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent/agent_env.h"
#include "platform/crypto.h"
#include "support/loopback_proxy.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kScimToken = "co-test-bearer-token";

pid_t ServerPid() {
  const std::string text = ReadFile(SharedDb().Dir() + "/mysqld.pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Forwards loopback connections to the shared server. Once armed, the first
// COMMIT a client sends (COM_QUERY "COMMIT") stops the server before it is
// passed on; the server goes on when Resume() is called or the proxy ends.
class CommitFreezer {
 public:
  CommitFreezer()
      : proxy_(SharedDb().Port(), [this](std::string_view sent) { return See(sent); }) {}
  ~CommitFreezer() { Resume(); }

  int Port() const { return proxy_.Port(); }
  void Arm() { armed_ = true; }
  bool Stopped() const { return stopped_pid_ > 0; }
  void Resume() {
    const pid_t pid = stopped_pid_.exchange(0);
    if (pid > 0) ::kill(pid, SIGCONT);
  }

 private:
  bool See(std::string_view sent) {
    // The packet of COM_QUERY "COMMIT": length 7, sequence 0, command 3.
    static const std::string kCommit(
        "\x07\x00\x00\x00\x03"
        "COMMIT",
        11);
    if (armed_ && sent.find(kCommit) != std::string_view::npos && armed_.exchange(false)) {
      StopServer();
    }
    return true;
  }

  // Stops the server and waits until it shows as stopped, so that what is
  // sent next waits in its socket.
  void StopServer() {
    const pid_t pid = ServerPid();
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return;
    stopped_pid_ = pid;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 200; ++i) {
      const std::string text = ReadFile(stat);
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') break;
      ::usleep(5000);
    }
  }

  std::atomic<bool> armed_{false};
  std::atomic<pid_t> stopped_pid_{0};
  LoopbackProxy proxy_;  // after the flags, which its threads read
};

class CommitOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = TestPool();
    ASSERT_NE(pool_, nullptr);
    ASSERT_NE(proxy_.Port(), 0);
    AgentConfig config = BaseConfig();
    config.db.port = std::to_string(proxy_.Port());
    config.db_read_timeout = 2;  // a COMMIT without answer fails in 2 s
    config.log_level = "info";
    config.accounts = {{"platform", HashPassword("co-pw", "$6$")}};
    config.extra_yaml = "scim:\n  bearerTokens:\n    - \"" + crypto::Sha256Hex(kScimToken) + "\"\n";
    agent_ = StartAgent(config);
    ASSERT_NE(agent_, nullptr);
    Reply login = Post(*agent_, kLoginPath, R"({"userName":"platform","value":"co-pw"})");
    const std::string head = R"({"X-Subject-Token":")";
    ASSERT_TRUE(login.body.starts_with(head)) << login.body;
    token_header_ = "AccessToken: " + login.body.substr(head.size(), 36) + "\r\n";
  }

  std::string Name(const std::string& accid) {
    auto row = pool_->QueryRow("select name from user where account_id=?", accid);
    return row && row->At(0) ? *row->At(0) : "<none>";
  }
  std::int64_t AuditRowsOf(const std::string& accid, const std::string& op_type) {
    auto row =
        pool_->QueryRow("select count(*) from 4a_log where SubUser=? and OpType=?", accid, op_type);
    return row && row->At(0) ? std::stoll(*row->At(0)) : -1;
  }

  CommitFreezer proxy_;
  std::shared_ptr<mysql::Pool> pool_;
  std::unique_ptr<Agent> agent_;
  std::string token_header_;
};

// The server resumes while the agent settles: the write committed, and it is
// answered as done, for an account update and for a SCIM creation alike.
TEST_F(CommitOutcomeTest, CommitWithoutAnswerIsSettledBeforeTheReply) {
  ASSERT_TRUE(pool_->Exec("insert into user(account_id,name)values('co-upd','old')"));
  struct Case {
    std::string name, request, reply_start, account, name_after, op_type;
  };
  const Case cases[] = {
      {"account update",
       MakeRequest("PUT", kUsers, R"({"accounts":[{"accid":"co-upd","name":"new"}]})",
                   token_header_),
       R"({"return":[{"code_number":"1302","accid":[{"id":"co-upd"}]}]})", "co-upd", "new",
       "Update"},
      {"SCIM creation",
       MakeRequest("POST", "/scim/v2/Users",
                   R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],)"
                   R"("userName":"co-scim","displayName":"made"})",
                   std::string("Authorization: Bearer ") + kScimToken +
                       "\r\nContent-Type: application/scim+json\r\n"),
       "HTTP/1.1 201", "co-scim", "made", "Add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = agent_->Stdout().size();
    proxy_.Arm();
    Reply reply;
    std::thread request([&] { reply = Exchange(agent_->Port(), c.request, agent_->Host()); });
    const bool settling = PollUntil(
        [&] { return agent_->Stdout().find("settling its outcome", from) != std::string::npos; },
        30s);
    EXPECT_TRUE(proxy_.Stopped()) << "no COMMIT passed";
    EXPECT_TRUE(settling) << agent_->Stdout().substr(from);
    proxy_.Resume();
    request.join();
    const std::string out = agent_->Stdout().substr(from);
    if (c.reply_start.starts_with("HTTP")) {
      EXPECT_TRUE(reply.status_line.starts_with(c.reply_start)) << reply.status_line << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply_start);
    }
    EXPECT_NE(out.find("commit outcome settled: committed"), std::string::npos) << out;
    EXPECT_EQ(Name(c.account), c.name_after);
    EXPECT_EQ(AuditRowsOf(c.account, c.op_type), 1);
  }
}

// The server stays stopped past the settling: the reply fails the element
// and the line names it. Once the server resumes, the write and its audit
// row are there together or not at all.
TEST_F(CommitOutcomeTest, CommitThatCannotBeSettledIsReportedUnknown) {
  ASSERT_TRUE(pool_->Exec("insert into user(account_id,name)values('co-unknown','old')"));
  const std::size_t from = agent_->Stdout().size();
  proxy_.Arm();
  Reply reply;
  std::thread request([&] {
    reply =
        Exchange(agent_->Port(),
                 MakeRequest("PUT", kUsers, R"({"accounts":[{"accid":"co-unknown","name":"new"}]})",
                             token_header_),
                 agent_->Host());
  });
  EXPECT_TRUE(PollUntil(
      [&] {
        return agent_->Stdout().find("commit outcome unknown co-unknown", from) !=
               std::string::npos;
      },
      60s))
      << agent_->Stdout().substr(from);
  EXPECT_TRUE(proxy_.Stopped());
  proxy_.Resume();
  request.join();
  EXPECT_EQ(reply.body, R"({"return":[{"code_number":"1303","accid":[{"id":"co-unknown"}]}]})");
  const std::string out = agent_->Stdout().substr(from);
  EXPECT_NE(out.find("update failed, err:commit outcome unknown: "), std::string::npos) << out;
  pool_ = TestPool();
  ASSERT_NE(pool_, nullptr);
  const bool written = Name("co-unknown") == "new";
  EXPECT_EQ(AuditRowsOf("co-unknown", "Update"), written ? 1 : 0);
}

}  // namespace
}  // namespace zandrel::test
