// Account writes and their audit rows across a crash. While a large create,
// update or delete runs beside other writers, the agent or the database is
// killed (SIGKILL) once some of the request's writes are stored. Afterwards,
// read in one snapshot: every committed write of that request has exactly one
// audit row, and no account whose write was not committed has one. Where the
// kill lands within the request is left to chance (a random delay after the
// first writes show); only that invariant is checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"
#include "support/mariadb.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr int kAccounts = 3000;
constexpr int kOtherWriters = 4;

// One kind of large write request and how a committed write shows in `user`.
struct WriteCase {
  const char* name;
  const char* method;
  const char* op_type;  // the type of its audit rows
  bool seed;            // the accounts exist before the request
};

const WriteCase kCreate{"create", "POST", "Add", false};
const WriteCase kUpdate{"update", "PUT", "Update", true};
const WriteCase kDelete{"delete", "DELETE", "Delete", true};

// Small creates and updates of accounts of their own, one request at a time
// per thread, until stopped; they only add load beside the large request.
class OtherWriters {
 public:
  OtherWriters(unsigned short port, std::string token_header, std::string tag)
      : port_(port), header_(std::move(token_header)), tag_(std::move(tag)) {
    for (int t = 0; t < kOtherWriters; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~OtherWriters() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run(int t) {
    for (int i = 0; !stop_; ++i) {
      const std::string id = "ow-" + tag_ + "-" + std::to_string(t) + "-" + std::to_string(i);
      const std::string body = R"({"accounts":[{"accid":")" + id + R"(","name":"w"}]})";
      Reply r = Exchange(port_, MakeRequest(i % 2 == 0 ? "POST" : "PUT", kUsers, body, header_));
      if (r.status_line.empty()) std::this_thread::sleep_for(20ms);  // the agent is gone
    }
  }

  unsigned short port_;
  std::string header_;
  std::string tag_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

enum class Victim { kAgent, kDatabase };

class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    db_ = MariaDb::Start(MariaDbOptions{.sample = false}, error).release();
    if (db_ == nullptr) ADD_FAILURE() << error;
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(db_, nullptr); }

  static std::shared_ptr<mysql::Pool> Pool() {
    auto pool = mysql::Pool::Open(db_->Settings());
    EXPECT_TRUE(pool) << pool.Err().Text();
    return pool ? *pool : nullptr;
  }

  // An agent on the suite's database and the header of a fresh token.
  std::unique_ptr<Agent> StartLoggedIn(std::string& token_header) {
    AgentConfig config;
    config.db = db_->Settings();
    config.log_level = "info";
    config.accounts = {{"platform", HashPassword("crash-pw", "$6$")}};
    auto agent = StartAgent(config);
    if (!agent) return nullptr;
    Reply login = Post(*agent, kLoginPath, R"({"userName":"platform","value":"crash-pw"})");
    const std::string head = R"({"X-Subject-Token":")";
    EXPECT_TRUE(login.body.starts_with(head)) << login.body;
    token_header = "AccessToken: " + login.body.substr(head.size(), 36) + "\r\n";
    return agent;
  }

  static std::vector<std::string> Ids(const std::string& tag) {
    std::vector<std::string> ids;
    for (int i = 0; i < kAccounts; ++i) ids.push_back(tag + "-" + std::to_string(i));
    return ids;
  }

  static std::string Body(const std::vector<std::string>& ids) {
    std::string body = R"({"accounts":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) body += ',';
      body += R"({"accid":")" + ids[i] + R"(","name":"new","email":")" + ids[i] +
              R"(@example.com","description":"written by the large request"})";
    }
    return body + "]}";
  }

  static void Seed(mysql::Pool& pool, const std::vector<std::string>& ids) {
    constexpr std::size_t kChunk = 500;
    for (std::size_t begin = 0; begin < ids.size(); begin += kChunk) {
      const std::size_t end = std::min(ids.size(), begin + kChunk);
      std::string sql = "insert into user(account_id,name)values";
      std::vector<mysql::Param> params;
      for (std::size_t i = begin; i < end; ++i) {
        sql += i == begin ? "(?,'old')" : ",(?,'old')";
        params.push_back(mysql::ToParam(ids[i]));
      }
      auto done = pool.Exec(sql, mysql::ParamList(params));
      ASSERT_TRUE(done) << done.Err().Text();
    }
  }

  // The request's writes committed so far: accounts stored, changed or gone.
  static std::int64_t Committed(mysql::Pool& pool, const WriteCase& c, const std::string& tag) {
    auto row = pool.QueryRow(
        "select count(*),sum(name='new') from user where account_id like concat(?,'-%')", tag);
    if (!row || !row->At(0)) return -1;
    const std::int64_t present = std::stoll(*row->At(0));
    const std::int64_t changed = row->At(1) ? std::stoll(*row->At(1)) : 0;
    if (c.method == std::string("POST")) return present;
    if (c.method == std::string("PUT")) return changed;
    return kAccounts - present;
  }

  // Waits until the server has ended every connection but the caller's.
  static void WaitForOtherSessionsToEnd(mysql::Pool& pool) {
    const bool ended = PollUntil(
        [&] {
          auto row = pool.QueryRow(
              "select count(*) from information_schema.processlist where user=? and "
              "id<>connection_id()",
              db_->Settings().user);
          return row && row->At(0) && *row->At(0) == "0";
        },
        20s);
    EXPECT_TRUE(ended) << "the killed agent's sessions are still on the server";
  }

  // The invariant, read in one snapshot: a committed write has exactly one
  // audit row of the request's type, any other account of the request none.
  static void CheckAuditFollowsCommits(mysql::Pool& pool, const WriteCase& c,
                                       const std::string& tag, const std::string& label) {
    auto tx = pool.Begin();
    ASSERT_TRUE(tx) << tx.Err().Text();
    auto stored =
        tx->Query("select account_id,name from user where account_id like concat(?,'-%')", tag);
    ASSERT_TRUE(stored) << stored.Err().Text();
    auto audited = tx->Query(
        "select SubUser,count(*) from 4a_log where SubUser like concat(?,'-%') and OpType=? "
        "group by SubUser",
        tag, c.op_type);
    ASSERT_TRUE(audited) << audited.Err().Text();
    ASSERT_TRUE(tx->Commit());

    std::map<std::string, std::string> names;  // account -> name, for the stored ones
    for (const auto& row : stored->rows) names[row.At(0).value_or("")] = row.At(1).value_or("");
    std::map<std::string, int> audit_rows;
    for (const auto& row : audited->rows) {
      audit_rows[row.At(0).value_or("")] = std::stoi(row.At(1).value_or("0"));
    }
    int committed = 0, missing = 0, extra = 0, twice = 0;
    for (const std::string& id : Ids(tag)) {
      const auto name = names.find(id);
      bool done = false;
      if (c.method == std::string("POST")) done = name != names.end();
      if (c.method == std::string("PUT")) done = name != names.end() && name->second == "new";
      if (c.method == std::string("DELETE")) done = name == names.end();
      const int rows = audit_rows.count(id) ? audit_rows[id] : 0;
      committed += done;
      if (done && rows == 0) ++missing;
      if (!done && rows > 0) ++extra;
      if (rows > 1) ++twice;
      audit_rows.erase(id);
    }
    std::printf(
        "[ figures  ] %s: %d of %d writes committed; committed without an audit row %d, audit "
        "row without a committed write %d, accounts with more than one row %d\n",
        label.c_str(), committed, kAccounts, missing, extra, twice);
    EXPECT_EQ(missing, 0) << "committed writes without their audit row";
    EXPECT_EQ(extra, 0) << "audit rows for writes that were not committed";
    EXPECT_EQ(twice, 0) << "accounts audited more than once";
    EXPECT_TRUE(audit_rows.empty()) << "audit rows for accounts outside the request";
  }

  // Sends the large request of `c` beside the other writers, kills `victim`
  // once some of the request's writes are committed, and checks the invariant.
  void RunAndKill(const WriteCase& c, Victim victim, const std::string& tag) {
    auto pool = Pool();
    ASSERT_NE(pool, nullptr);
    const std::vector<std::string> ids = Ids(tag);
    if (c.seed) Seed(*pool, ids);
    std::string header;
    auto agent = StartLoggedIn(header);
    ASSERT_NE(agent, nullptr);
    const std::string label =
        std::string(victim == Victim::kAgent ? "agent" : "database") + " killed, " + c.name;

    OtherWriters others(agent->Port(), header, tag);
    std::atomic<bool> replied{false};
    Reply reply;
    const std::string request = MakeRequest(c.method, kUsers, Body(ids), header);
    std::thread big([&] {
      reply = Exchange(agent->Port(), request);
      replied = true;
    });
    // The kill lands while the request runs: some of its writes are stored.
    std::int64_t at_kill = 0;
    const bool started =
        PollUntil([&] { return (at_kill = Committed(*pool, c, tag)) > 0 || replied; }, 60s, 2ms);
    // Then a random moment more, so that the kill falls anywhere in a batch:
    // amid its statements, its audit insert or its commit.
    const auto delay = std::chrono::milliseconds(std::random_device{}() % 150);
    std::this_thread::sleep_for(delay);
    const bool mid_request = started && !replied;
    RestartOnExit restart;
    if (victim == Victim::kAgent) {
      EXPECT_TRUE(agent->Signal(SIGKILL));
      EXPECT_TRUE(agent->WaitForExit(10s).has_value());
    } else {
      const pid_t pid = ServerPid();
      EXPECT_GT(pid, 0);
      if (pid > 0) {
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
      }
      restart.needed = true;
      // Gone once /proc shows it no more, or only as a zombie (no cmdline).
      EXPECT_TRUE(PollUntil(
          [&] { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").empty(); }, 10s));
      restart.needed = !db_->Restart();
      ASSERT_FALSE(restart.needed) << "the database did not start again";
    }
    big.join();
    others.Stop();
    std::printf(
        "[ figures  ] %s: killed %lld ms after %lld writes were seen committed; the request %s\n",
        label.c_str(), static_cast<long long>(delay.count()), static_cast<long long>(at_kill),
        reply.status_line.empty() ? "got no reply" : "was answered");
    EXPECT_TRUE(mid_request) << "the kill did not land while the request ran";
    if (victim == Victim::kAgent) {
      EXPECT_TRUE(reply.status_line.empty()) << reply.body.substr(0, 200);
    } else {
      EXPECT_EQ(reply.Status(), 200);
    }
    agent.reset();
    pool = Pool();  // the database may have been restarted under the old one
    ASSERT_NE(pool, nullptr);
    WaitForOtherSessionsToEnd(*pool);
    CheckAuditFollowsCommits(*pool, c, tag, label);
  }

  // Starts the killed database again if the test stops before it did.
  struct RestartOnExit {
    bool needed = false;
    ~RestartOnExit() {
      if (needed) {
        EXPECT_TRUE(db_->Restart());
      }
    }
  };

  static pid_t ServerPid() {
    const std::string text = ReadFile(db_->Dir() + "/mysqld.pid");
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  static inline MariaDb* db_ = nullptr;
};

TEST_F(CrashTest, AgentKilledMidRequest) {
  for (const WriteCase* c : {&kCreate, &kUpdate, &kDelete}) {
    SCOPED_TRACE(c->name);
    RunAndKill(*c, Victim::kAgent, std::string("ca-") + c->name);
  }
}

TEST_F(CrashTest, DatabaseKilledMidRequestAndRestarted) {
  for (const WriteCase* c : {&kCreate, &kUpdate, &kDelete}) {
    SCOPED_TRACE(c->name);
    RunAndKill(*c, Victim::kDatabase, std::string("cd-") + c->name);
  }
}

// Reads and their audit rows across a crash: readers fetch accounts one at a
// time, each from a connection of its own, and the agent is killed while
// they do. Every read that was answered has its audit row: a reply leaves
// only after its row is stored. Reads under way at the kill may have a row
// without a reply.
TEST_F(CrashTest, AgentKilledAmidReads) {
  constexpr int kReaders = 8;
  constexpr int kPerReader = 40;  // accounts each reader cycles over
  auto pool = Pool();
  ASSERT_NE(pool, nullptr);
  std::vector<std::string> ids;
  for (int t = 0; t < kReaders; ++t) {
    for (int i = 0; i < kPerReader; ++i) {
      ids.push_back("cr-" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  Seed(*pool, ids);
  std::string header;
  auto agent = StartLoggedIn(header);
  ASSERT_NE(agent, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> answered_total{0};
  std::vector<std::map<std::string, int>> answered(kReaders);  // per reader: id -> replies
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string& id = ids[t * kPerReader + i % kPerReader];
        Reply r =
            Exchange(agent->Port(), MakeRequest("GET", std::string(kUsers) + "/" + id, "", header));
        if (r.status_line.empty()) break;  // the agent is gone
        if (r.Status() == 200 && r.body.find(id) != std::string::npos) {
          ++answered[t][id];
          ++answered_total;
        }
      }
    });
  }
  // The kill lands while the readers run, at a random moment after some
  // reads were answered.
  const bool started = PollUntil([&] { return answered_total >= 200; }, 60s, 2ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device{}() % 50));
  EXPECT_TRUE(agent->Signal(SIGKILL));
  EXPECT_TRUE(agent->WaitForExit(10s).has_value());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(started) << "the readers got no replies";
  agent.reset();
  WaitForOtherSessionsToEnd(*pool);

  auto audited = pool->Query(
      "select SubUser,count(*) from 4a_log where SubUser like 'cr-%' and OpType='View' "
      "group by SubUser");
  ASSERT_TRUE(audited) << audited.Err().Text();
  std::map<std::string, int> rows;
  for (const auto& row : audited->rows)
    rows[row.At(0).value_or("")] = std::stoi(row.At(1).value_or("0"));
  int replies = 0, missing = 0;
  for (const auto& reader : answered) {
    for (const auto& [id, n] : reader) {
      replies += n;
      if (rows[id] < n) missing += n - rows[id];
    }
  }
  std::printf(
      "[ figures  ] agent killed amid reads: %d reads answered; answered without a row %d\n",
      replies, missing);
  EXPECT_EQ(missing, 0) << "answered reads without their audit row";
}

}  // namespace
}  // namespace zandrel::test
