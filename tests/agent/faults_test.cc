// The agent under a mixed load of account and role requests while the
// database fails under it: stopped and restarted, frozen and resumed, its
// connections killed from the server side, rows locked past the lock-wait
// timeout, and a deadlock between two role units. Every request gets a reply,
// the agent keeps running and serves again soon after the database is back,
// no role unit is half applied, and account operations reported done have
// their audit rows. Measured figures are printed as "[ figures  ]" lines.
//
// One file past the usual size: every case shares the load generator and
// the database controls of the fixture.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_env.h"

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";
// How soon the agent must serve again once the database is back.
constexpr auto kRecoveryBound = 5s;

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One request of the load and how it ended.
struct Sent {
  enum Kind { kCreate, kUpdate, kRead, kRole } kind;
  std::string subject;  // the account, or the role
  std::vector<std::string> members;
  Reply reply;
};

// A bounded mixed load: `threads` clients, each sending one request at a time
// on a fresh connection, with a short pause between requests, until Stop.
class Load {
 public:
  Load(const Agent& agent, std::string token, std::string tag, int threads = 4)
      : agent_(agent), token_(std::move(token)), tag_(std::move(tag)) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~Load() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<Sent> Results() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void Run(int t) {
    std::string last_created;
    for (int i = 0; !stop_ && i < 2000; ++i) {
      Sent s;
      std::string method, target, body;
      const std::string id = tag_ + "-" + std::to_string(t) + "-" + std::to_string(i);
      switch (i % 4) {
        case 0:
          s.kind = Sent::kCreate;
          s.subject = "fa-" + id;
          method = "POST", target = kUsers;
          body = R"({"accounts":[{"accid":")" + s.subject + R"(","name":"n"}]})";
          last_created = s.subject;
          break;
        case 1:
          s.kind = Sent::kUpdate;
          s.subject = last_created;
          method = "PUT", target = kUsers;
          body = R"({"accounts":[{"accid":")" + s.subject + R"(","name":"changed"}]})";
          break;
        case 2:
          s.kind = Sent::kRole;
          s.subject = "fr-" + id;
          s.members = {"fm-" + id + "-1", "fm-" + id + "-2"};
          method = "POST", target = kRoles;
          body = R"({"roles":[{"role_id":")" + s.subject + R"(","accounts":[{"accid":")" +
                 s.members[0] + R"("},{"accid":")" + s.members[1] + R"("}]}]})";
          break;
        default:
          s.kind = Sent::kRead;
          s.subject = "u1001";
          method = "GET", target = std::string(kUsers) + "/u1001";
          break;
      }
      s.reply = Exchange(agent_.Port(),
                         MakeRequest(method, target, body, "AccessToken: " + token_ + "\r\n"),
                         agent_.Host());
      {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(s));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  const Agent& agent_;
  const std::string token_;
  const std::string tag_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::thread> threads_;
};

class FaultsTest : public LoggedInAgentTest {
 protected:
  static void SetUpTestSuite() {
    AgentConfig config = BaseConfig();
    config.db_read_timeout = 3;  // a frozen server fails statements in seconds
    StartLoggedIn(config);
  }
  static void TearDownTestSuite() { StopLoggedIn(); }

  // A request that needs the database answered as when it is healthy.
  bool Serves() {
    Reply r = Exchange(agent_->Port(),
                       MakeRequest("GET", std::string(kUsers) + "/u1001", "", TokenHeader()),
                       agent_->Host());
    return r.Status() == 200 && Contains(r.body, R"("accid":"u1001")");
  }

  // Polls Serves from now; the time it took, or nullopt past `bound`.
  std::optional<Clock::duration> Recovery(std::chrono::milliseconds bound = 30s) {
    const auto begun = Clock::now();
    if (!PollUntil([&] { return Serves(); }, bound)) return std::nullopt;
    return Clock::now() - begun;
  }

  // The checks every fault shares, on the results of a load; prints the
  // figures under `name`. `audit_all`: the database stayed reachable, so
  // failed account operations have their audit rows too.
  void CheckAfter(const std::string& name, const std::vector<Sent>& sent, bool audit_all) {
    EXPECT_TRUE(agent_->Running()) << name;
    pool_ = TestPool();  // the test's own connections may have been cut
    ASSERT_NE(pool_, nullptr);
    int answered = 0, ok = 0, failed = 0, busy = 0, half = 0, done_not_applied = 0,
        failed_applied = 0, audit_missing = 0, empty = 0;
    for (const Sent& s : sent) {
      SCOPED_TRACE(name + ": " + s.subject);
      EXPECT_FALSE(s.reply.status_line.empty()) << "no reply";
      if (s.reply.status_line.empty()) continue;
      ++answered;
      EXPECT_TRUE(s.reply.Status() == 200 || s.reply.Status() == 503) << s.reply.status_line;
      if (s.reply.Status() == 503) {
        ++busy;
        continue;
      }
      EXPECT_EQ(s.reply.Status(), 200);
      bool done = false;
      switch (s.kind) {
        case Sent::kCreate:
          done = Contains(s.reply.body, R"("code_number":"1300")");
          // An empty body: the insert could not even be prepared (no
          // connection); the route then answers nothing and audits nothing.
          if (s.reply.body.empty()) ++empty;
          EXPECT_TRUE(done || Contains(s.reply.body, R"("code_number":"1301")") ||
                      s.reply.body.empty())
              << s.reply.body;
          break;
        case Sent::kUpdate:
          done = Contains(s.reply.body, R"("code_number":"1302")");
          EXPECT_TRUE(done || Contains(s.reply.body, R"("code_number":"1303")") ||
                      Contains(s.reply.body, R"("code_number":"1307")"))
              << s.reply.body;
          break;
        case Sent::kRead:
          done = Contains(s.reply.body, R"("accid":"u1001")");
          EXPECT_TRUE(done || s.reply.body == R"({"account":{}})") << s.reply.body;
          break;
        case Sent::kRole: {
          done = Contains(s.reply.body, R"("code_number":"1309")");
          EXPECT_TRUE(done || Contains(s.reply.body, R"("code_number":"1310")")) << s.reply.body;
          const int state = RoleState(s.subject, s.members);
          EXPECT_NE(state, kHalf) << "role unit half applied";
          if (state == kHalf) ++half;
          if (done && state != kApplied) ++done_not_applied;
          if (!done && state == kApplied) ++failed_applied;
          EXPECT_TRUE(!done || state == kApplied) << "reported done but not applied";
          break;
        }
      }
      done ? ++ok : ++failed;
      if (s.kind == Sent::kCreate || s.kind == Sent::kUpdate) {
        if (done || (audit_all && !s.reply.body.empty())) {
          const bool has_rows = !AuditRows(s.subject).empty();
          EXPECT_TRUE(has_rows) << "no audit row for an answered account operation";
          if (!has_rows) ++audit_missing;
        }
      }
    }
    std::printf(
        "[ figures  ] %s: %zu requests, %d answered (%d done, %d failed of which %d creates "
        "with an empty body, %d busy), roles half applied %d, done but not applied %d, failed "
        "but applied %d, audit rows missing %d\n",
        name.c_str(), sent.size(), answered, ok, failed, empty, busy, half, done_not_applied,
        failed_applied, audit_missing);
  }

  static constexpr int kApplied = 1, kAbsent = 0, kHalf = -1;
  // kApplied: the group row and every member's row of the role exist;
  // kAbsent: neither; else kHalf.
  int RoleState(const std::string& role, const std::vector<std::string>& members) {
    auto group = pool_->QueryRow("select count(*) from `group` where name=?", role);
    auto rows = pool_->QueryRow(
        "select count(distinct account_id) from user where group_name=? and account_id in (?,?)",
        role, members.at(0), members.at(1));
    auto any = pool_->QueryRow("select count(*) from user where group_name=?", role);
    EXPECT_TRUE(group && rows && any) << "role state unreadable";
    if (!group || !rows || !any) return kHalf;
    const std::string g = group->At(0).value_or("?"), m = rows->At(0).value_or("?"),
                      a = any->At(0).value_or("?");
    if (g == "1" && m == "2") return kApplied;
    if (g == "0" && a == "0") return kAbsent;
    return kHalf;
  }

  // The agent's connections to the database (not the caller's own).
  std::vector<std::string> AgentConnections(mysql::Connection& own) {
    std::vector<std::string> ids;
    auto rows = own.Query(
        "select id from information_schema.processlist where user=? and db=? and "
        "id<>connection_id()",
        SharedDb().Settings().user, SharedDb().Settings().database);
    EXPECT_TRUE(rows) << rows.Err().Text();
    if (rows) {
      for (const auto& row : rows->rows) ids.push_back(row.At(0).value_or(""));
    }
    return ids;
  }

  void PrintRecovery(const std::string& name, Clock::duration took) {
    std::printf("[ figures  ] %s: serving again %lld ms after the database came back\n",
                name.c_str(), Ms(took));
  }
};

// Puts the database back however the test ends.
class RestartOnExit {
 public:
  ~RestartOnExit() {
    if (stopped_) {
      EXPECT_TRUE(SharedDb().Restart());
    }
  }
  bool Stop() { return stopped_ = SharedDb().Stop(); }
  bool Restart() {
    stopped_ = !SharedDb().Restart();
    return !stopped_;
  }

 private:
  bool stopped_ = false;
};

pid_t ServerPid() {
  const std::string text = ReadFile(SharedDb().Dir() + "/mysqld.pid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Resumes a frozen server however the test ends.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(pid_t pid) : pid_(pid) {}
  ~ResumeOnExit() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

TEST_F(FaultsTest, DatabaseStoppedAndRestarted) {
  RestartOnExit db;
  Load load(*agent_, token_, "stop");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(db.Stop());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(db.Restart());
  const auto took = Recovery();
  ASSERT_TRUE(took.has_value()) << "not serving 30 s after the restart";
  PrintRecovery("stop and restart", *took);
  EXPECT_LE(*took, kRecoveryBound);
  std::this_thread::sleep_for(500ms);
  load.Stop();
  CheckAfter("stop and restart", load.Results(), false);
}

TEST_F(FaultsTest, DatabaseFrozenAndResumed) {
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Serves());
  Load load(*agent_, token_, "freeze");
  std::this_thread::sleep_for(500ms);
  ResumeOnExit resume(pid);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(10s);  // past the agent's read timeout, with its retries
  resume.Resume();
  const auto took = Recovery();
  ASSERT_TRUE(took.has_value()) << "not serving 30 s after the server resumed";
  PrintRecovery("freeze and resume", *took);
  EXPECT_LE(*took, kRecoveryBound);
  std::this_thread::sleep_for(500ms);
  load.Stop();
  CheckAfter("freeze and resume", load.Results(), false);
}

TEST_F(FaultsTest, ConnectionsKilledFromTheServer) {
  auto killer_pool = TestPool();
  ASSERT_NE(killer_pool, nullptr);
  auto own = killer_pool->Acquire();
  ASSERT_TRUE(own) << own.Err().Text();
  Load load(*agent_, token_, "kill");
  int killed = 0;
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(400ms);
    for (const std::string& id : AgentConnections(*own)) {
      if (own->Exec("kill " + id)) ++killed;  // may have ended meanwhile
    }
  }
  const auto took = Recovery();
  ASSERT_TRUE(took.has_value());
  PrintRecovery("connections killed", *took);
  EXPECT_LE(*took, kRecoveryBound);
  std::this_thread::sleep_for(500ms);
  load.Stop();
  std::printf("[ figures  ] connections killed: %d\n", killed);
  EXPECT_GT(killed, 0);
  // Killed connections may cut audit inserts too: only operations reported
  // done must have their rows.
  CheckAfter("connections killed", load.Results(), false);
}

TEST_F(FaultsTest, RowLockHeldPastTheLockWaitTimeout) {
  // The agent's sessions wait for a row lock 2 s (db.lockWaitTimeout's
  // default, kept below the suite's 3 s read limit); the lock is held until
  // every request has its reply.
  std::vector<Sent> sent;
  std::size_t from = 0;
  {
    // The accounts the requests touch exist, blank, and are locked.
    const std::vector<std::string> ids = {"fl-1", "fl-2", "fl-3"};
    for (const auto& id : ids) {
      ASSERT_TRUE(pool_->Exec("insert into user(account_id)values(?)", id));
    }
    auto locker = pool_->Begin();
    ASSERT_TRUE(locker) << locker.Err().Text();
    auto locked = locker->Query("select id from user where account_id in (?,?,?) for update",
                                ids[0], ids[1], ids[2]);
    ASSERT_TRUE(locked) << locked.Err().Text();

    from = agent_->Stdout().size();
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&, i] {
        Sent s;
        std::string method, target, body;
        if (i % 2 == 0) {
          s.kind = Sent::kUpdate;
          s.subject = ids[i % 3];
          method = "PUT", target = kUsers;
          body = R"({"accounts":[{"accid":")" + s.subject + R"(","name":"locked"}]})";
        } else {
          s.kind = Sent::kRole;
          s.subject = "fl-role-" + std::to_string(i);
          s.members = {ids[i % 3], ids[(i + 1) % 3]};
          method = "POST", target = kRoles;
          body = R"({"roles":[{"role_id":")" + s.subject + R"(","accounts":[{"accid":")" +
                 s.members[0] + R"("},{"accid":")" + s.members[1] + R"("}]}]})";
        }
        s.reply = Exchange(agent_->Port(), MakeRequest(method, target, body, TokenHeader()),
                           agent_->Host());
        std::lock_guard lock(mutex);
        sent.push_back(std::move(s));
      });
    }
    for (auto& c : clients) c.join();
    (void)locker->Rollback();
  }
  int refused = 0;
  for (const Sent& s : sent) {
    refused += Contains(s.reply.body, R"("code_number":"1303")") ||
               Contains(s.reply.body, R"("code_number":"1310")");
  }
  std::printf("[ figures  ] row lock: %zu requests met the lock, %d refused after the timeout\n",
              sent.size(), refused);
  EXPECT_EQ(refused, static_cast<int>(sent.size())) << "every statement met the lock";
  // The server's lock-wait timeout ended them, not the agent's read timeout.
  const std::string out = agent_->Stdout().substr(from);
  EXPECT_TRUE(Contains(out, "Lock wait timeout exceeded")) << out;
  CheckAfter("row lock", sent, true);
}

TEST_F(FaultsTest, DeadlockBetweenTwoRoleUnits) {
  // Three blank accounts. Unit A joins x then y; unit B joins y, w, then x.
  // The test holds w, so B waits holding y while A takes x and waits for y;
  // letting w go makes B ask for x: a deadlock. The victim's unit runs once
  // more from its start, after the other one committed, and succeeds too.
  const std::vector<std::string> names = {"fd-x", "fd-y", "fd-w"};
  std::vector<std::string> row_ids;
  for (const auto& n : names) {
    ASSERT_TRUE(pool_->Exec("insert into user(account_id)values(?)", n));
    auto id = pool_->QueryRow("select id from user where account_id=?", n);
    ASSERT_TRUE(id && id->At(0));
    row_ids.push_back(*id->At(0));
  }
  // The agent's locking reads and fills running: while a lock they need is
  // held, they wait.
  auto lock_waits = [&] {
    auto row = pool_->QueryRow(
        "select count(*) from information_schema.processlist where id<>connection_id() and "
        "(lower(info) like 'update%' or lower(info) like '%for update')");
    return row && row->At(0) ? std::stoi(*row->At(0)) : -1;
  };
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder) << holder.Err().Text();
  ASSERT_TRUE(holder->Query("select id from user where id=? for update", row_ids[2]));

  auto role = [&](const std::string& name, const std::vector<std::string>& members, Sent& out) {
    out.kind = Sent::kRole;
    out.subject = name;
    out.members = members;
    std::string accounts;
    for (const auto& m : members)
      accounts += (accounts.empty() ? "" : ",") + (R"({"accid":")" + m + "\"}");
    out.reply = Exchange(
        agent_->Port(),
        MakeRequest("POST", kRoles,
                    R"({"roles":[{"role_id":")" + name + R"(","accounts":[)" + accounts + "]}]}",
                    TokenHeader()),
        agent_->Host());
  };
  Sent a, b;
  std::thread tb([&] { role("fd-role-b", {names[1], names[2], names[0]}, b); });
  ASSERT_TRUE(PollUntil([&] { return lock_waits() >= 1; }, 10s));  // B holds y, waits for w
  std::thread ta([&] { role("fd-role-a", {names[0], names[1]}, a); });
  ASSERT_TRUE(PollUntil([&] { return lock_waits() >= 2; }, 10s));  // A holds x, waits for y
  const std::size_t from = agent_->Stdout().size();
  (void)holder->Rollback();
  ta.join();
  tb.join();
  const std::string out = agent_->Stdout().substr(from);
  const bool a_done = Contains(a.reply.body, R"("code_number":"1309")");
  const bool b_done = Contains(b.reply.body, R"("code_number":"1309")");
  std::printf("[ figures  ] deadlock: unit A %s, unit B %s\n", a_done ? "done" : "failed",
              b_done ? "done" : "failed");
  EXPECT_TRUE(a_done && b_done) << "the victim runs again\nA: " << a.reply.body
                                << "\nB: " << b.reply.body << "\n"
                                << out;
  EXPECT_TRUE(Contains(out, "Deadlock")) << out;
  EXPECT_TRUE(Contains(out, "role unit conflicted; running it again")) << out;
  CheckAfter("deadlock", {a, b}, true);
  // The three-member check of CheckAfter covers two members; B's third too.
  EXPECT_EQ(RoleState("fd-role-b", {names[1], names[0]}) == kApplied, b_done);
  EXPECT_TRUE(Serves());
}

}  // namespace
}  // namespace zandrel::test
