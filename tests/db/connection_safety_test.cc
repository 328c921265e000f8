// What a pooled connection of the blocking pool may hold and how long it may
// wait: the prepared statements of a connection are bounded, and a frozen
// server fails statements instead of holding them. Against the program's
// shared server. (A write never sent twice and idle connections checked before
// use: the asynchronous pool's tests.)
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pool_helpers.h"

namespace zandrel::mysql {
namespace {

using pool_testing::GlobalStatus;
using pool_testing::OpenPool;

class ConnectionSafetyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { observer_ = OpenPool(Limits{.max_open = 1, .max_idle = 1}); }
  static void TearDownTestSuite() { observer_.reset(); }
  void SetUp() override { ASSERT_NE(observer_, nullptr); }

  // One connection, for killing others and reading counters; its own
  // statements stay prepared, so reading a counter prepares nothing new.
  static std::shared_ptr<Pool> observer_;
};
std::shared_ptr<Pool> ConnectionSafetyTest::observer_;

TEST_F(ConnectionSafetyTest, PreparedStatementsPerConnectionAreBounded) {
  constexpr std::size_t kBound = 4;
  auto pool = OpenPool(Limits{.max_open = 1, .max_idle = 1, .statement_cache = kBound});
  ASSERT_NE(pool, nullptr);
  auto select = [](int i) { return "select " + std::to_string(i) + "+?"; };
  auto run = [&](int i) {
    auto r = pool->QueryRow(select(i), i);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(r->At(0), Value(std::to_string(2 * i)));
  };

  (void)GlobalStatus(*observer_, "Prepared_stmt_count");  // prepares the observer's query
  const std::int64_t held_before = GlobalStatus(*observer_, "Prepared_stmt_count");
  for (int i = 0; i < 10; ++i) run(i);
  EXPECT_EQ(GlobalStatus(*observer_, "Prepared_stmt_count") - held_before,
            static_cast<std::int64_t>(kBound))
      << "statements held on the server for the pool's one connection";

  // The cache holds 9, 8, 7, 6 (most recent first). Using 6 again makes 7
  // the least recently used one, which the next new statement displaces.
  run(6);
  run(10);
  struct Case {
    const char* name;
    int statement;
    std::int64_t prepares;
  };
  const Case cases[] = {
      {"recently used one is kept", 6, 0},
      {"least recently used one was closed", 7, 1},
      {"newest is kept", 10, 0},
  };
  (void)GlobalStatus(*observer_, "Com_stmt_prepare");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = GlobalStatus(*observer_, "Com_stmt_prepare");
    run(c.statement);
    EXPECT_EQ(GlobalStatus(*observer_, "Com_stmt_prepare") - before, c.prepares);
  }
}

// True when every thread of process `pid` is stopped ('T' in its stat line).
bool AllThreadsStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) S ...": the state follows the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
      return false;
    any = true;
  }
  return !ec && any;
}

// Stops the shared server's process (SIGSTOP) for the life of the object and
// always lets it run again (SIGCONT), whatever the test did. Frozen() once
// every thread of the server has stopped: a signal takes effect a moment
// after kill() returns.
class FrozenServer {
 public:
  explicit FrozenServer(pid_t pid) : pid_(pid) {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    for (int i = 0; i < 500 && !frozen_; ++i) {
      frozen_ = AllThreadsStopped(pid_);
      if (!frozen_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  ~FrozenServer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  bool Frozen() const { return frozen_; }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

pid_t SharedServerPid() {
  std::ifstream in(test::SharedDb().Dir() + "/mysqld.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(ConnectionSafetyTest, FrozenServerFailsStatementsInsteadOfHoldingThem) {
  // Generous: with the limits below a statement fails within a few seconds.
  // Only a statement without any time limit would reach this.
  constexpr auto kHung = std::chrono::minutes(2);
  Limits limits{.max_open = 3, .max_idle = 3};
  limits.connect_timeout = std::chrono::seconds(2);
  limits.read_timeout = std::chrono::seconds(2);
  limits.write_timeout = std::chrono::seconds(2);
  auto plain = OpenPool(limits);  // connections idle for less than 5 s: no ping
  limits.ping_idle_after = std::chrono::milliseconds(0);
  auto pinging = OpenPool(limits);
  ASSERT_TRUE(plain && pinging);
  {
    // Three idle connections: a failed ping must not walk through them all.
    std::vector<Connection> held;
    for (int i = 0; i < 3; ++i) {
      auto c = pinging->Acquire();
      ASSERT_TRUE(c.Ok()) << c.Err().Text();
      held.push_back(std::move(*c));
    }
  }
  ASSERT_EQ(pinging->CurrentStats().idle, 3u);

  struct Case {
    const char* name;
    Pool& pool;
    bool write;
  };
  const Case cases[] = {
      {"write on an idle connection (not resent)", *plain, true},
      {"read (sent once more on a new connection)", *plain, false},
      {"write after a ping of an idle connection", *pinging, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.pool.Query("select 1").Ok()) << "the server answers before the freeze";
    const pid_t pid = SharedServerPid();
    ASSERT_GT(pid, 0);
    std::future<Result<void>> done;
    {
      FrozenServer frozen(pid);
      ASSERT_TRUE(frozen.Frozen());
      const auto start = std::chrono::steady_clock::now();
      done = std::async(std::launch::async, [&c]() -> Result<void> {
        if (c.write) {
          auto r = c.pool.Exec("do 1");
          if (!r) return r.Err();
        } else {
          auto r = c.pool.Query("select 1");
          if (!r) return r.Err();
        }
        return {};
      });
      ASSERT_EQ(done.wait_for(kHung), std::future_status::ready) << "the statement hangs";
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::cout << "[ frozen   ] " << c.name << ": failed after " << took.count() << " ms\n";
    }  // the server runs again; a hung statement finishes before `done` is gone
    Result<void> r = done.get();
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Err().IsConnectionLevel()) << r.Err().Text();
    auto after = c.pool.QueryRow("select 1");
    ASSERT_TRUE(after.Ok()) << "the pool serves again: " << after.Err().Text();
  }
}

}  // namespace
}  // namespace zandrel::mysql
