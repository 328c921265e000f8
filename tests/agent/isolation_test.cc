// The running agent's front under a frozen database and a storm of credential
// checks: replies that need no database still come, the check route's lane
// refuses instead of queueing, and a listen address with a bare IPv6 host is
// refused. The latency of the 404 in each scenario is measured and printed
// (never asserted).
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCheckPath = "/v1/security/authentication/check";
constexpr const char* kAccountsPath = "/api/rest/aaaa/v1/security/users";

// Stops the shared MariaDB server's process (SIGSTOP) for the life of the
// object and lets it go on (SIGCONT) when destroyed, however the test ends.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// One exchange, timed; the latency goes to standard output and the test's
// properties.
Reply Timed(const Agent& agent, const std::string& request, const std::string& label) {
  const auto start = Clock::now();
  Reply r = Exchange(agent.Port(), request, agent.Host());
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("[ measured ] %s: %.2f ms\n", label.c_str(), ms);
  ::testing::Test::RecordProperty(label, std::to_string(ms) + " ms");
  return r;
}

TEST(Front, RepliesWithoutDatabaseComeWhileTheDatabaseIsFrozen) {
  auto agent = StartAgent(BaseConfig());
  ASSERT_NE(agent, nullptr);
  const std::size_t traced_before = Count(agent->Log(), kTicketPath);

  constexpr int kLookups = 40;
  std::vector<Reply> lookups(kLookups);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  {
    FrozenDb frozen;
    ASSERT_TRUE(frozen.Frozen());
    for (int i = 0; i < kLookups; ++i) {
      threads.emplace_back([&, i] {
        lookups[static_cast<std::size_t>(i)] =
            Post(*agent, kTicketPath, R"({"ticket":"ticket-one"})");
        ++answered;
      });
    }
    // Every lookup is admitted (its trace written) and waits on the database.
    EXPECT_TRUE(PollUntil(
        [&] { return Count(agent->Log(), kTicketPath) >= traced_before + kLookups; }, 20s));

    Reply r = Timed(*agent, MakeRequest("GET", "/x"), "404 with the database frozen");
    EXPECT_EQ(r.Status(), 404);
    // An account route without a token: refused by the token check on the
    // header, without a worker.
    r = Timed(*agent, MakeRequest("GET", kAccountsPath),
              "account route without token, database frozen");
    EXPECT_EQ(r.Status(), 401) << r.status_line;
    r = Timed(*agent, MakeRequest("POST", "/test", R"({"userName":"u","value":"v"})"),
              "inline route with the database frozen");
    EXPECT_EQ(r.Status(), 200);
    // The lookups are still waiting.
    EXPECT_EQ(answered, 0);
  }
  for (auto& t : threads) t.join();
  for (const Reply& l : lookups) EXPECT_EQ(l.Status(), 200);
}

TEST(Front, FrozenDatabaseFailsAStatementWithinTheReadLimit) {
  AgentConfig config = BaseConfig();
  config.db_read_timeout = 2;
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  const std::size_t from = agent->Stdout().size();
  Reply r;
  {
    FrozenDb frozen;
    ASSERT_TRUE(frozen.Frozen());
    r = Timed(*agent, MakeRequest("POST", kTicketPath, R"({"ticket":"ticket-one"})"),
              "ticket lookup with the database frozen, read limit 2 s");
  }
  EXPECT_EQ(r.body, kTicketFailedReply);
  EXPECT_NE(agent->Stdout().find("通过token查询失败: ", from), std::string::npos)
      << agent->Stdout();
  // Once the database is back the agent serves again, without a restart.
  EXPECT_TRUE(PollUntil(
      [&] {
        return Post(*agent, kTicketPath, R"({"ticket":"ticket-one"})").body == kTicketOneReply;
      },
      20s));
}

TEST(Front, CredentialChecksAtOnceAreRefusedOverTheLaneBound) {
  AgentConfig config = BaseConfig();
  config.port = std::to_string(FreeLoopbackPort());
  config.to4a_url = "http://127.0.0.1:" + config.port + "/test";
  config.to4a_user = "storm-user";
  config.to4a_value = "storm-secret";
  auto agent = StartAgent(config);
  ASSERT_NE(agent, nullptr);
  const std::size_t from = agent->Stdout().size();

  // Connected first, then sent together, so the checks arrive in one burst.
  constexpr int kChecks = 64;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kChecks; ++i) {
    clients.push_back(std::make_unique<Client>(agent->Port(), agent->Host()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  for (auto& c : clients) c->Send(MakeRequest("GET", kCheckPath));
  Reply r = Timed(*agent, MakeRequest("GET", "/x"), "404 during 64 credential checks");
  EXPECT_EQ(r.Status(), 404);
  for (auto& c : clients) {
    Reply check;
    ASSERT_TRUE(c->Read(check));
    EXPECT_EQ(check.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(check.body, "");
  }

  const std::string out = agent->Stdout().substr(from);
  const std::size_t refused = Count(out, "credential post refused: ");
  const std::size_t posted = Count(agent->Log(), "\tRequestUri: /test\n");
  EXPECT_GE(refused, 1u) << out;
  EXPECT_EQ(refused + posted, static_cast<std::size_t>(kChecks)) << out;
  EXPECT_EQ(out.find("22222"), std::string::npos) << out;
  EXPECT_EQ(out.find("33333"), std::string::npos) << out;
  std::printf("[ measured ] credential checks: %zu posted, %zu refused\n", posted, refused);
}

TEST(Front, BareIPv6HostInTheIpv4SettingIsNotListenedOn) {
  TempDir dir;
  AgentConfig config = BaseConfig();
  config.ipv4 = "::1";
  config.port = std::to_string(FreeLoopbackPort());
  const std::string file = dir.Write("zandrel.yaml", config.Yaml(dir.Path() + "/zandrel.log"));
  ASSERT_FALSE(file.empty());
  RunResult r = RunZandrel({"-c", file}, dir.Path());
  EXPECT_EQ(r.status, 5);
  const std::string addr = "::1:" + config.port;
  EXPECT_NE(r.out.find("\nListenAndServe err: listen tcp " + addr + ": address " + addr +
                       ": too many colons in address\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace zandrel::test
