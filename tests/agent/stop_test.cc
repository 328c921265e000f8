// Stopping the agent with SIGTERM or SIGINT while it serves: the listener
// closes, idle connections close, the requests in flight finish with their
// replies and audit rows, and the process exits with status 0; a second
// signal ends it at once.
//
// The requests are made slow through the real database: the test holds a row
// lock on the accounts they update, so their statements wait until the test
// lets go.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kStopping = "stopping: ";

// An agent of the test's own (it is stopped by the test), logged in.
struct Running {
  std::unique_ptr<Agent> agent;
  std::string token;
};

Running StartLoggedInAgent() {
  AgentConfig config = BaseConfig();
  config.log_level = "info";
  // A statement held on a row lock outlasts the grace period (30 s).
  config.db_read_timeout = 90;
  config.db_lock_wait_timeout = 80;
  config.accounts = {{"platform", HashPassword("stop-pw", "$6$")}};
  Running r;
  r.agent = StartAgent(config);
  if (!r.agent) return r;
  Reply login = Post(*r.agent, kLoginPath, R"({"userName":"platform","value":"stop-pw"})");
  const std::string head = R"({"X-Subject-Token":")";
  if (login.body.starts_with(head)) r.token = login.body.substr(head.size(), 36);
  return r;
}

// A transaction of the test's own holding the row locks of `accids` until it
// is rolled back (or destroyed).
class RowLock {
 public:
  RowLock(const std::shared_ptr<mysql::Pool>& pool, const std::string& like) {
    auto tx = pool->Begin();
    if (!tx) {
      ADD_FAILURE() << "begin: " << tx.Err().Text();
      return;
    }
    tx_.emplace(std::move(*tx));
    auto rows = tx_->Query("select id from user where account_id like ? for update", like);
    if (!rows) ADD_FAILURE() << "lock: " << rows.Err().Text();
  }
  ~RowLock() { Release(); }
  void Release() {
    if (tx_) (void)tx_->Rollback();
    tx_.reset();
  }

 private:
  std::optional<mysql::Transaction> tx_;
};

// The number of update statements running on other connections: while the
// test holds its row lock, the agent's updates waiting for it.
int LockWaiters(const std::shared_ptr<mysql::Pool>& pool) {
  auto row = pool->QueryRow(
      "select count(*) from information_schema.processlist where id<>connection_id() and "
      "lower(info) like 'update%'");
  EXPECT_TRUE(row) << row.Err().Text();
  return row && row->At(0) ? std::stoi(*row->At(0)) : -1;
}

class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = TestPool();
    ASSERT_NE(pool_, nullptr);
  }
  // Stores `n` accounts "<prefix>-<i>" and returns their identifiers.
  std::vector<std::string> Seed(const std::string& prefix, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(prefix + "-" + std::to_string(i));
      auto done = pool_->Exec("insert into user(account_id,name)values(?,?)", ids.back(), "before");
      EXPECT_TRUE(done) << done.Err().Text();
    }
    return ids;
  }
  std::shared_ptr<mysql::Pool> pool_;
};

// How one request in flight ended.
struct Outcome {
  bool connected = false;
  Reply reply;
};

// Sends, on a thread of its own, an update of account `id` that waits on the
// test's row lock; the reply (none when cut) lands in `outcome`.
std::jthread SendLockedUpdate(const Running& run, const std::string& id, Outcome& outcome) {
  return std::jthread([&agent = *run.agent, token = run.token, id, &outcome] {
    Client c(agent.Port(), agent.Host());
    outcome.connected = c.Connected();
    c.Send(MakeRequest("PUT", kUsers, R"({"accounts":[{"accid":")" + id + R"("}]})",
                       "AccessToken: " + token + "\r\n"));
    c.Read(outcome.reply);
  });
}

TEST_F(StopTest, RequestsInFlightFinishAndTheAgentExitsWithZero) {
  constexpr int kInFlight = 40;
  const std::vector<std::string> ids = Seed("st-flight", kInFlight);
  Running run = StartLoggedInAgent();
  ASSERT_TRUE(run.agent);
  ASSERT_EQ(run.token.size(), 36u);
  Agent& agent = *run.agent;

  // An idle keep-alive connection: closed when the stop begins.
  Client idle(agent.Port(), agent.Host());
  ASSERT_TRUE(idle.Connected());
  idle.Send(MakeRequest("GET", std::string(kUsers) + "/" + ids[0], "",
                        "AccessToken: " + run.token + "\r\n"));
  Reply first;
  ASSERT_TRUE(idle.Read(first));
  ASSERT_EQ(first.Status(), 200);

  // Declared before the lock: however the test ends, the lock goes first and
  // the clients are then joined.
  std::vector<Outcome> outcomes(kInFlight);
  std::vector<std::jthread> threads;
  auto lock = std::make_unique<RowLock>(pool_, "st-flight-%");
  for (int i = 0; i < kInFlight; ++i) {
    threads.emplace_back([&, i] {
      Client c(agent.Port(), agent.Host());
      outcomes[i].connected = c.Connected();
      if (!c.Connected()) return;
      c.Send(MakeRequest("PUT", kUsers,
                         R"({"accounts":[{"accid":")" + ids[i] + R"(","name":"after"}]})",
                         "AccessToken: " + run.token + "\r\n"));
      c.Read(outcomes[i].reply);
    });
  }
  // Each account write runs in a transaction of its own, and the pool opens at
  // most 10 at once (half of its 20 connections): 10 updates wait on the lock,
  // the other requests wait for a transaction or a worker.
  EXPECT_TRUE(PollUntil([&] { return LockWaiters(pool_) >= 10; }, 10s))
      << "waiting statements: " << LockWaiters(pool_);
  std::this_thread::sleep_for(200ms);  // the last requests reach the agent

  const std::size_t from = agent.Stdout().size();
  EXPECT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(agent.WaitForStdout(kStopping, from, 10s)) << agent.Stdout();
  std::printf("[ figures  ] stop began with: %s", agent.Stdout().substr(from).c_str());

  // The listener is closed: a new connection is refused.
  EXPECT_FALSE(Client(agent.Port(), agent.Host()).Connected());
  // The idle connection is closed without a reply.
  EXPECT_TRUE(idle.Readable(5s));
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(agent.Running());

  lock->Release();
  for (auto& t : threads) t.join();
  const std::optional<int> status = agent.WaitForExit(40s);
  ASSERT_TRUE(status.has_value()) << "still running after the grace period";
  EXPECT_EQ(*status, 0);
  std::printf("[ figures  ] exit status %d (minus a signal number: ended by it)\n", *status);

  int answered = 0;
  for (int i = 0; i < kInFlight; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(outcomes[i].connected);
    EXPECT_EQ(outcomes[i].reply.Status(), 200);
    EXPECT_EQ(outcomes[i].reply.body,
              R"({"return":[{"code_number":"1302","accid":[{"id":")" + ids[i] + R"("}]}]})");
    if (outcomes[i].reply.Status() != 200) continue;
    ++answered;
    int updates = 0;
    for (const AuditRow& row : AuditRows(ids[i])) updates += row.OpType == "Update";
    EXPECT_EQ(updates, 1);
    auto name = pool_->QueryRow("select name from user where account_id=?", ids[i]);
    ASSERT_TRUE(name) << name.Err().Text();
    EXPECT_EQ(name->At(0).value_or("<NULL>"), "after");
  }
  const std::string all = agent.Stdout().substr(from);
  std::printf("[ figures  ] %d of %d requests in flight answered; output after SIGTERM:\n%s",
              answered, kInFlight, all.c_str());
  EXPECT_NE(all.find("stopped: every request answered"), std::string::npos) << all;
}

TEST_F(StopTest, IdleAgentStopsOnSigint) {
  Running run = StartLoggedInAgent();
  ASSERT_TRUE(run.agent);
  Client idle(run.agent->Port(), run.agent->Host());
  ASSERT_TRUE(idle.Connected());  // has sent nothing: closed by the stop
  ASSERT_TRUE(run.agent->Signal(SIGINT));
  const std::optional<int> status = run.agent->WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The login's reply may still count as in flight for the moment its write
  // completes, so the count is not fixed; the stop must end with all answered.
  EXPECT_NE(run.agent->Stdout().find("\nstopping: "), std::string::npos) << run.agent->Stdout();
  EXPECT_NE(run.agent->Stdout().find("\nstopped: every request answered"), std::string::npos)
      << run.agent->Stdout();
}

TEST_F(StopTest, SecondSignalEndsAtOnce) {
  const std::vector<std::string> ids = Seed("st-second", 1);
  Running run = StartLoggedInAgent();
  ASSERT_TRUE(run.agent);
  Agent& agent = *run.agent;
  Outcome outcome;
  std::jthread request;
  RowLock lock(pool_, "st-second-%");
  request = SendLockedUpdate(run, ids[0], outcome);
  EXPECT_TRUE(PollUntil([&] { return LockWaiters(pool_) >= 1; }, 10s));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  ASSERT_TRUE(agent.WaitForStdout("stopping: 1 requests in flight", 0, 10s)) << agent.Stdout();
  EXPECT_TRUE(agent.Running());  // the request holds it
  ASSERT_TRUE(agent.Signal(SIGTERM));
  // Well inside the lock wait and the grace period: the second signal ended it.
  const std::optional<int> status = agent.WaitForExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  request.join();
  EXPECT_EQ(outcome.reply.Status(), 0);  // cut: no reply
  lock.Release();
}

// A request that does not finish within the grace period (its statement
// waits on the lock for longer) does not hold the stop: the agent exits by
// itself, with status 0, and says how many requests it cut.
TEST_F(StopTest, GracePeriodBoundsTheStop) {
  const std::vector<std::string> ids = Seed("st-grace", 1);
  Running run = StartLoggedInAgent();
  ASSERT_TRUE(run.agent);
  Agent& agent = *run.agent;
  Outcome outcome;
  std::jthread request;
  RowLock lock(pool_, "st-grace-%");
  request = SendLockedUpdate(run, ids[0], outcome);
  EXPECT_TRUE(PollUntil([&] { return LockWaiters(pool_) >= 1; }, 10s));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  const std::optional<int> status = agent.WaitForExit(45s);
  ASSERT_TRUE(status.has_value()) << "still running well past the grace period";
  EXPECT_EQ(*status, 0);
  const std::string out = agent.Stdout();
  EXPECT_NE(out.find("stopping: 1 requests in flight"), std::string::npos) << out;
  EXPECT_NE(out.find("stopped: 1 requests still in flight after"), std::string::npos) << out;
  request.join();
  EXPECT_EQ(outcome.reply.Status(), 0);  // cut: no reply
  lock.Release();
}

}  // namespace
}  // namespace zandrel::test
