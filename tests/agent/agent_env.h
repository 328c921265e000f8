#pragma once
// What every agent_tests case shares: the program's one throw-away MariaDB
// (started before the first test, stopped after the last), settings for
// agents that use it, and the test's own reads of the audit table.
//
// Tests run one at a time; a test that changes the database (a table moved
// away, the server stopped) puts it back before it ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/agent.h"
#include "support/http_client.h"
#include "support/mysql/pool.h"
#include "support/poll.h"
#include "support/shared_mariadb.h"

namespace zandrel::test {

// A pool of the test's own on SharedDb(); nullptr (and a test failure) when it
// cannot connect.
std::shared_ptr<mysql::Pool> TestPool();

// Settings for an agent on loopback that uses SharedDb(), logging at trace.
AgentConfig BaseConfig();

// Agent::Start, failing the current test with the reason when it fails.
std::unique_ptr<Agent> StartAgent(const AgentConfig& config, bool wait_for_db = true);

// One row of `4a_log`, as the server returns it.
struct AuditRow {
  std::string SubUser, App, Sip, AppModule, OpType, OpText, LogTime;
};

// The rows whose SubUser is `sub_user`, oldest first.
std::vector<AuditRow> AuditRows(const std::string& sub_user);
// Every row of `4a_log`; -1 when the count cannot be read.
std::int64_t AuditCount();

// Sends one request with `body` to the agent and reads its reply.
Reply Post(const Agent& agent, const std::string& target, const std::string& body,
           const std::string& extra_headers = "");
Reply Get(const Agent& agent, const std::string& target);

// `text` split at "\n" (a last line without "\n" included).
std::vector<std::string> Lines(const std::string& text);

// The lines of a log file written with logger.format: json, each parsed as
// a JSON object with the keys every line has (time in RFC 3339 with
// microseconds and UTC offset, level, source) checked; a line that is not
// such an object fails the test. The log file is also fed to `jq -c .`,
// which must take every line.
std::vector<boost::json::object> JsonLogLines(const Agent& agent);

// Stops the shared MariaDB server's process (SIGSTOP) until destroyed.
class FrozenDb {
 public:
  FrozenDb();
  ~FrozenDb();
  FrozenDb(const FrozenDb&) = delete;
  FrozenDb& operator=(const FrozenDb&) = delete;
  bool Frozen() const { return frozen_; }

 private:
  long pid_ = 0;
  bool frozen_ = false;
};

// A test suite's one agent, logged in as a platform account, for the routes
// behind the token check. A suite derives from it, calls StartLoggedIn from
// its SetUpTestSuite and StopLoggedIn from its TearDownTestSuite.
class LoggedInAgentTest : public ::testing::Test {
 protected:
  // Starts the agent with `config` (its log level set to info) and logs in.
  static void StartLoggedIn(AgentConfig config);
  static void StopLoggedIn();
  // Fails the test unless the agent runs, holds a token, and a test pool opens.
  void SetUp() override;

  // One request with the token; `out` gets what standard output gained. Every
  // reply has status 200, and one with a body is labelled as text.
  Reply Call(const std::string& method, const std::string& target, const std::string& body,
             std::string* out = nullptr);
  static std::string TokenHeader() { return "AccessToken: " + token_ + "\r\n"; }

  static inline Agent* agent_ = nullptr;
  static inline std::string token_;
  std::shared_ptr<mysql::Pool> pool_;
};

// The login route and the ticket lookup route.
inline constexpr const char* kLoginPath = "/v1/security/authentication/token";
inline constexpr const char* kTicketPath = "/api/rest/aaaa/v1/security/authentication/token";

// The ticket lookup's exact reply for "ticket-one" of the sample data.
inline constexpr const char* kTicketOneReply =
    R"({"sso":{"result":"1","Result_msg":"success","account":[{"accid":"u1001","name":"alice",)"
    R"("empNo":"E1001","idCardNum":"ID-0001","phone":"010-1000001","mobile":"13800000001",)"
    R"("email":"alice@example.com"}],"rootticket":"暂时未定"}})";
// The ticket lookup's reply when it failed.
inline constexpr const char* kTicketFailedReply = R"({"sso":{"result":"0"}})";

}  // namespace zandrel::test
