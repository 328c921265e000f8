// The asynchronous pool against the program's shared server: the contract
// of the blocking pool (limits, transaction slots, stale idle connections,
// writes never sent twice, time limits) kept by coroutines on one thread,
// and statements of two coroutines running at once on that thread.
//
// One file past the usual size: the cases share this program's server, the
// silent listener and the freezing proxy, which only this file needs.
#include "platform/mysql/async_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pool_helpers.h"
#include "support/loopback_proxy.h"

namespace zandrel::mysql {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pool_testing::AwaitUnlisted;
using pool_testing::CountOf;
using pool_testing::OpenPool;

constexpr const char* kInsertUser = "insert into `user`(account_id) values (?)";
constexpr const char* kCountUser = "select count(*) from `user` where account_id=?";

// Runs the coroutine `make(executor)` on a new io_context on this thread
// until everything on that context has finished; returns its value. An
// exception from the coroutine is thrown here.
template <class F>
auto RunAsync(F make) {
  using T = typename std::invoke_result_t<F&, asio::any_io_executor>::value_type;
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await make(io.get_executor())); },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Looks at `pred` every 10 ms, the context running the other coroutines in
// between, until it holds; false after ten seconds.
template <class Pred>
asio::awaitable<bool> PollUntil(Pred pred) {
  for (const auto until = Clock::now() + 10s; !pred();) {
    if (Clock::now() >= until) co_return false;
    co_await Sleep(10ms);
  }
  co_return true;
}

// (Coroutines here take no default arguments: GCC 12 destroys such an
// argument of class type twice.)
asio::awaitable<std::shared_ptr<AsyncPool>> OpenAsyncPool(asio::any_io_executor ex, Limits limits,
                                                          Settings settings) {
  auto pool = co_await AsyncPool::Open(ex, settings, limits);
  EXPECT_TRUE(pool.Ok()) << pool.Err().Text();
  co_return pool ? *pool : nullptr;
}

// A pool on the shared server.
asio::awaitable<std::shared_ptr<AsyncPool>> OpenAsyncPool(asio::any_io_executor ex, Limits limits) {
  return OpenAsyncPool(ex, limits, test::SharedDb().Settings());
}

std::string ValueText(const Value& v) { return v ? "'" + *v + "'" : "NULL"; }

// The same statements through the blocking pool and through an asynchronous
// connection give the same columns and values, text for text.
TEST(AsyncConnectionTest, ValuesComeBackAsFromTheBlockingPool) {
  auto blocking = OpenPool();
  ASSERT_NE(blocking, nullptr);
  ASSERT_TRUE(blocking
                  ->Exec("insert into `user`(account_id,name,password_expiration,description)"
                         " values (?,?,?,?)",
                         "zt-async-values", "Zoë 测试 😀", "2030-12-31 23:59:58",
                         std::string(1000, 'd'))
                  .Ok());
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Param> params;
    std::vector<Value> expected;  // checked as well, not only compared
  };
  const std::vector<Case> cases = {
      {"text, number, NULL, empty",
       "select ?, ?+1, null, ''",
       Params("a'b", 41),
       {Value("a'b"), Value("42"), std::nullopt, Value("")}},
      {"DATETIME with and without fractional digits, a decimal",
       "select cast('2024-01-02 03:04:05' as datetime), "
       "cast('2024-01-02 03:04:05.250' as datetime(3)), 12.50",
       {},
       {Value("2024-01-02 03:04:05"), Value("2024-01-02 03:04:05.250"), Value("12.50")}},
      {"a stored row: four-byte UTF-8, a value longer than the first buffer",
       "select account_id, name, password_expiration, length(description), description, sn "
       "from `user` where account_id=?",
       Params("zt-async-values"),
       {Value("zt-async-values"), Value("Zoë 测试 😀"), Value("2030-12-31 23:59:58"), Value("1000"),
        Value(std::string(1000, 'd')), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = blocking->Query(c.sql, ParamList(c.params));
    ASSERT_TRUE(expected.Ok()) << expected.Err().Text();
    auto got = RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<Result<Rows>> {
      auto connection = co_await AsyncConnection::Open(ex, test::SharedDb().Settings(), {});
      if (!connection) co_return connection.Err();
      co_return co_await (*connection)->Query(c.sql, ParamList(c.params));
    });
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    EXPECT_EQ(*got->columns, *expected->columns);
    ASSERT_EQ(got->rows.size(), 1u);
    ASSERT_EQ(expected->rows.size(), 1u);
    ASSERT_EQ(got->rows[0].Size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(ValueText(got->rows[0].At(i)), ValueText(expected->rows[0].At(i)))
          << "column " << i;
      EXPECT_EQ(ValueText(got->rows[0].At(i)), ValueText(c.expected[i])) << "column " << i;
    }
  }
}

// A connection keeps at most `statement_cache` prepared statements and
// closes the least recently used one to make room, as the blocking session.
TEST(AsyncConnectionTest, PreparedStatementsAreBoundedLeastRecentlyUsedFirst) {
  auto observer = OpenPool(Limits{.max_open = 1, .max_idle = 1});
  ASSERT_NE(observer, nullptr);
  (void)pool_testing::GlobalStatus(*observer, "Com_stmt_prepare");  // prepares the observer's
  struct Case {
    const char* name;
    int statement;
    std::int64_t prepares;
  };
  // After 0..3 with room for 2 and 2 again, the cache holds 2 and 3 (2 the
  // most recently used); 4 displaces 3.
  const Case cases[] = {
      {"cached one", 2, 0},
      {"new one", 4, 1},
      {"recently used one is kept", 2, 0},
      {"least recently used one was closed", 3, 1},
  };
  const auto select = [](int i) { return "select " + std::to_string(i) + "+?"; };
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    Limits limits;
    limits.statement_cache = 2;
    auto opened = co_await AsyncConnection::Open(ex, test::SharedDb().Settings(), limits);
    EXPECT_TRUE(opened.Ok());
    if (!opened) co_return false;
    AsyncConnection& c = **opened;
    const auto run = [&](int i) -> asio::awaitable<void> {
      const std::vector<Param> params = Params(i);
      auto row = co_await c.Query(select(i), ParamList(params));
      EXPECT_TRUE(row.Ok() && row->rows.size() == 1 &&
                  row->rows[0].At(0) == Value(std::to_string(2 * i)));
    };
    for (int i : {0, 1, 2, 3, 2}) co_await run(i);
    EXPECT_EQ(c.CachedStatements(), 2u);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      const std::int64_t before = pool_testing::GlobalStatus(*observer, "Com_stmt_prepare");
      co_await run(k.statement);
      EXPECT_EQ(pool_testing::GlobalStatus(*observer, "Com_stmt_prepare") - before, k.prepares);
      EXPECT_EQ(c.CachedStatements(), 2u);
    }
    co_return true;
  });
}

// Coroutines spawned beside a test's own. (Named functions with their
// arguments by value: GCC 12 loses the captures of a spawned lambda.)

// Gives `lease` back once a coroutine waits for a connection.
asio::awaitable<void> GiveBackWhenAwaited(AsyncLease lease, AsyncPool* pool) {
  EXPECT_TRUE(co_await PollUntil([pool] { return pool->CurrentStats().waiting > 0; }))
      << "nothing waited for the connection";
  EXPECT_EQ(pool->CurrentStats().waiting, 1u);
  AsyncLease gone = std::move(lease);
}

asio::awaitable<void> CommitLater(AsyncTransaction tx, std::chrono::milliseconds delay) {
  co_await Sleep(delay);
  auto committed = co_await tx.Commit();
  EXPECT_TRUE(committed.Ok());
}

// An insert that runs for 5 s on the server.
asio::awaitable<void> SlowInsert(std::shared_ptr<AsyncPool> pool,
                                 std::optional<Result<std::uint64_t>>* written) {
  auto r = co_await pool->Exec("insert into `user`(account_id) select concat(?, sleep(5))",
                               "zt-async-cut-");
  written->emplace(std::move(r));
}

// One step of the pool's contract: runs on a pool of its own with `limits`
// and checks what it sees (EXPECT_*, which work inside coroutines).
struct ContractCase {
  const char* name;
  Limits limits;
  std::function<asio::awaitable<void>(AsyncPool&, const std::string& tag)> run;
};

Limits Small(std::size_t max_open, std::chrono::milliseconds acquire_timeout = 30s) {
  Limits l;
  l.max_open = max_open;
  l.max_idle = max_open;
  l.acquire_timeout = acquire_timeout;
  return l;
}

// GCC 12 warns of a mismatched operator delete for the frames of lambda
// coroutines: Asio's frame class has both operators, the warning is GCC's own
// false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST(AsyncPoolTest, KeepsTheContractOfThePool) {
  auto observer = OpenPool(Limits{.max_open = 1, .max_idle = 1});
  ASSERT_NE(observer, nullptr);
  const auto count = [&](const std::string& id) { return CountOf(*observer, kCountUser, id); };

  const std::vector<ContractCase> cases = {
      {"a read gives its rows", Small(2),
       [](AsyncPool& pool, const std::string&) -> asio::awaitable<void> {
         auto row = co_await pool.QueryRow("select ?+1, ?", 41, std::nullopt);
         EXPECT_TRUE(row.Ok() && row->At(0) == Value("42") && !row->At(1));
         auto none = co_await pool.QueryRow("select 1 from dual where ?=0", 1);
         EXPECT_TRUE(!none.Ok() && none.Err().IsNoRows());
         auto bad = co_await pool.Query("select no_such_column from `user`");
         EXPECT_TRUE(!bad.Ok() && bad.Err().number == 1054) << (bad ? "" : bad.Err().Text());
       }},
      {"a write gives the rows it changed, not those it matched", Small(2),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         auto inserted = co_await pool.Exec(kInsertUser, tag);
         EXPECT_TRUE(inserted.Ok() && *inserted == 1u);
         const char* rename = "update `user` set name=? where account_id=?";
         auto changed = co_await pool.Exec(rename, "n", tag);
         auto unchanged = co_await pool.Exec(rename, "n", tag);
         EXPECT_TRUE(changed.Ok() && *changed == 1u);
         EXPECT_TRUE(unchanged.Ok() && *unchanged == 0u);
         EXPECT_EQ(count(tag), 1);
       }},
      {"a committed transaction's rows stay", Small(2),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         auto tx = co_await pool.Begin();
         EXPECT_TRUE(tx.Ok());
         if (!tx) co_return;
         auto inserted = co_await tx->Exec(kInsertUser, tag);
         EXPECT_TRUE(inserted.Ok());
         EXPECT_EQ(count(tag), 0) << "seen before the commit";
         auto committed = co_await tx->Commit();
         EXPECT_TRUE(committed.Ok());
         EXPECT_EQ(count(tag), 1);
         auto late = co_await tx->Exec(kInsertUser, tag);
         EXPECT_FALSE(late.Ok()) << "ran after the commit";
       }},
      {"a rolled back transaction's rows go", Small(2),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         auto tx = co_await pool.Begin();
         EXPECT_TRUE(tx.Ok());
         if (!tx) co_return;
         auto inserted = co_await tx->Exec(kInsertUser, tag);
         EXPECT_TRUE(inserted.Ok());
         auto rolled_back = co_await tx->Rollback();
         EXPECT_TRUE(rolled_back.Ok());
         EXPECT_EQ(count(tag), 0);
       }},
      {"a transaction destroyed open is rolled back and its connection reused", Small(1),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         std::uint64_t id = 0;
         {
           auto tx = co_await pool.Begin();
           EXPECT_TRUE(tx.Ok());
           if (!tx) co_return;
           id = tx->ThreadId();
           auto inserted = co_await tx->Exec(kInsertUser, tag);
           EXPECT_TRUE(inserted.Ok());
         }
         // The rollback runs on the executor; the next lease waits for it.
         auto lease = co_await pool.Acquire();
         EXPECT_TRUE(lease.Ok());
         if (!lease) co_return;
         EXPECT_EQ(lease->ThreadId(), id) << "the connection came back after its rollback";
         auto in_tx = co_await lease->QueryRow("select @@in_transaction");
         EXPECT_TRUE(in_tx.Ok() && in_tx->At(0) == Value("0"));
         EXPECT_EQ(count(tag), 0);
       }},
      {"a statement that ends the transaction aborts it", Small(2),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         auto tx = co_await pool.Begin();
         EXPECT_TRUE(tx.Ok());
         if (!tx) co_return;
         auto ended = co_await tx->Exec("commit");
         EXPECT_TRUE(!ended.Ok() && tx->Aborted());
         auto after = co_await tx->Exec(kInsertUser, tag);
         EXPECT_TRUE(!after.Ok() &&
                     after.Err().Text().starts_with("transaction was aborted by the server: "));
         auto committed = co_await tx->Commit();
         EXPECT_FALSE(committed.Ok());
         EXPECT_EQ(count(tag), 0) << "ran in autocommit";
       }},
      {"an acquire times out while every connection is leased", Small(2, 300ms),
       [](AsyncPool& pool, const std::string&) -> asio::awaitable<void> {
         auto a = co_await pool.Acquire();
         auto b = co_await pool.Acquire();
         EXPECT_TRUE(a.Ok() && b.Ok());
         const auto start = Clock::now();
         auto c = co_await pool.Acquire();
         const auto waited = Clock::now() - start;
         EXPECT_FALSE(c.Ok());
         if (!c) {
           EXPECT_EQ(c.Err().Text(),
                     "no free database connection within 300ms: all 2 connections are in use");
         }
         EXPECT_GE(waited, 300ms);
         EXPECT_LT(waited, 2s);
         EXPECT_EQ(pool.CurrentStats().waiting, 0u);
       }},
      {"a waiting acquire gets the connection given back", Small(1),
       [](AsyncPool& pool, const std::string&) -> asio::awaitable<void> {
         auto held = co_await pool.Acquire();
         EXPECT_TRUE(held.Ok());
         if (!held) co_return;
         const std::uint64_t id = held->ThreadId();
         // Gives the lease back while the acquire below waits.
         asio::co_spawn(co_await asio::this_coro::executor,
                        GiveBackWhenAwaited(std::move(*held), &pool), [](std::exception_ptr) {});
         auto next = co_await pool.Acquire();
         EXPECT_TRUE(next.Ok() && next->ThreadId() == id);
         EXPECT_EQ(pool.CurrentStats().open, 1u);
       }},
      {"transactions take at most half of the connections", Small(4, 300ms),
       [&](AsyncPool& pool, const std::string& tag) -> asio::awaitable<void> {
         EXPECT_EQ(pool.CurrentStats().max_transactions, 2u);
         auto first = co_await pool.Begin();
         auto second = co_await pool.Begin();
         EXPECT_TRUE(first.Ok() && second.Ok());
         auto third = co_await pool.Begin();
         EXPECT_FALSE(third.Ok());
         if (!third) {
           EXPECT_EQ(third.Err().Text(), "no free transaction slot within 300ms: all 2 are in use");
         }
         auto read = co_await pool.QueryRow("select 1");
         EXPECT_TRUE(read.Ok()) << "reads go on beside the open transactions";
         // A slot given back goes to the transaction waiting for one.
         asio::co_spawn(co_await asio::this_coro::executor, CommitLater(std::move(*first), 100ms),
                        [](std::exception_ptr) {});
         auto fourth = co_await pool.Begin();
         EXPECT_TRUE(fourth.Ok());
         if (fourth) {
           auto inserted = co_await fourth->Exec(kInsertUser, tag);
           EXPECT_TRUE(inserted.Ok());
           auto committed = co_await fourth->Commit();
           EXPECT_TRUE(committed.Ok());
         }
         EXPECT_EQ(count(tag), 1);
       }},
  };
  int n = 0;
  for (const ContractCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "zt-async-" + std::to_string(n++);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      auto pool = co_await OpenAsyncPool(ex, c.limits);
      if (!pool) co_return false;
      co_await c.run(*pool, tag);
      co_return true;
    });
  }
}

#pragma GCC diagnostic pop

// An idle connection killed on the server is replaced before the next
// statement runs, read or write, pinged first or found closed on its socket;
// the statement runs once and the dead connection is closed.
TEST(AsyncPoolTest, KilledIdleConnectionIsReplaced) {
  auto observer = OpenPool(Limits{.max_open = 1, .max_idle = 1});
  ASSERT_NE(observer, nullptr);
  struct Case {
    std::string name;
    bool write;
    std::chrono::milliseconds ping_idle_after;
  };
  const Case cases[] = {
      {"read, pinged", false, 0ms},
      {"read, not pinged", false, 1h},
      {"write, pinged", true, 0ms},
      {"write, not pinged", true, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "zt-async-once-" + std::to_string(&c - cases);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      Limits limits = Small(2);
      limits.ping_idle_after = c.ping_idle_after;
      auto pool = co_await OpenAsyncPool(ex, limits);
      if (!pool) co_return false;
      auto first = co_await pool->QueryRow("select connection_id()");
      EXPECT_TRUE(first.Ok() && first->At(0));
      if (!first || !first->At(0)) co_return false;
      const std::string killed = *first->At(0);
      EXPECT_EQ(pool->CurrentStats().idle, 1u);
      EXPECT_TRUE(observer->Exec("KILL ?", std::stoll(killed)).Ok());
      // Without a ping only the closed socket tells: the server must have closed it.
      EXPECT_TRUE(AwaitUnlisted(*observer, std::stoull(killed)))
          << "the server kept connection " << killed;

      if (c.write) {
        auto written = co_await pool->Exec(kInsertUser, id);
        EXPECT_TRUE(written.Ok() && *written == 1u) << (written ? "" : written.Err().Text());
        EXPECT_EQ(CountOf(*observer, kCountUser, id), 1);
      }
      auto now = co_await pool->QueryRow("select connection_id()");
      EXPECT_TRUE(now.Ok() && now->At(0) && *now->At(0) != killed);
      EXPECT_EQ(pool->CurrentStats().open, 1u) << "the dead connection was closed";
      co_return true;
    });
  }
}

// Connections given back beyond max_idle stay for idle_linger, so a load
// that moves around max_idle does not close and open connections request by
// request; then they are closed, the least recently used first, and the
// server sees them go. A linger of 0 closes them at once.
TEST(AsyncPoolTest, IdleConnectionsBeyondTheLimitCloseAfterTheLinger) {
  auto observer = OpenPool(Limits{.max_open = 1, .max_idle = 1});
  ASSERT_NE(observer, nullptr);
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
    std::size_t idle_at_once;
  };
  const Case cases[] = {
      {"kept for the linger", 300ms, 3},
      {"no linger: closed at once", 0ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      Limits limits = Small(3);
      limits.max_idle = 1;
      limits.idle_linger = c.linger;
      auto pool = co_await OpenAsyncPool(ex, limits);
      if (!pool) co_return false;
      std::vector<std::string> ids;
      {
        std::vector<AsyncLease> leases;
        for (int i = 0; i < 3; ++i) {
          auto lease = co_await pool->Acquire();
          EXPECT_TRUE(lease.Ok());
          if (!lease) co_return false;
          auto id = co_await lease->QueryRow("select connection_id()");
          EXPECT_TRUE(id.Ok() && id->At(0));
          if (!id || !id->At(0)) co_return false;
          ids.push_back(*id->At(0));
          leases.push_back(std::move(*lease));
        }
      }  // given back in this order: ids[2] is the most recently used
      EXPECT_EQ(pool->CurrentStats().idle, c.idle_at_once);
      EXPECT_EQ(pool->CurrentStats().open, c.idle_at_once);
      // The server no longer lists the two given back first.
      auto others_gone = [&] {
        auto gone = observer->QueryRow(
            "select count(*) from information_schema.processlist where id in (?, ?)", ids[0],
            ids[1]);
        return gone.Ok() && gone->At(0) == Value("0");
      };
      EXPECT_TRUE(co_await PollUntil([&] {
        return pool->CurrentStats().open == 1 && others_gone();
      })) << "the connections beyond max_idle stayed past the linger";
      EXPECT_EQ(pool->CurrentStats().idle, 1u);
      EXPECT_EQ(pool->CurrentStats().open, 1u);
      EXPECT_TRUE(others_gone());
      // The one kept is the last given back.
      auto kept = co_await pool->QueryRow("select connection_id()");
      EXPECT_TRUE(kept.Ok() && kept->At(0) == Value(ids.back()));
      co_return true;
    });
  }
}

// A write the server was running when its connection was cut fails; it is
// not sent again on another connection.
TEST(AsyncPoolTest, WriteCutOffWhileRunningIsNotResent) {
  const bool done = RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    Limits limits = Small(3);
    limits.ping_idle_after = 1h;
    auto pool = co_await OpenAsyncPool(ex, limits);
    if (!pool) co_return false;
    std::optional<Result<std::uint64_t>> written;
    // The insert runs in a coroutine of its own; this one finds it on the
    // server and kills its connection, on the same thread.
    asio::co_spawn(ex, SlowInsert(pool, &written), [](std::exception_ptr) {});
    std::string running;
    for (int i = 0; i < 300 && running.empty(); ++i) {
      auto row = co_await pool->QueryRow(
          "select max(id) from information_schema.processlist where info like ?",
          "insert into `user`(account_id) select concat%");
      if (row && row->At(0)) running = *row->At(0);
      if (running.empty()) co_await Sleep(10ms);
    }
    EXPECT_FALSE(running.empty()) << "the insert never showed as running";
    if (running.empty()) co_return false;
    auto killed = co_await pool->Exec("KILL ?", std::stoll(running));
    EXPECT_TRUE(killed.Ok());
    while (!written) co_await Sleep(10ms);
    EXPECT_FALSE(written->Ok()) << "the insert was sent again on another connection";
    if (!*written) {
      EXPECT_TRUE(written->Err().IsConnectionLevel()) << written->Err().Text();
    }
    auto left = co_await pool->QueryRow("select count(*) from `user` where account_id like ?",
                                        "zt-async-cut-%");
    EXPECT_TRUE(left.Ok() && left->At(0) == Value("0"));
    co_return true;
  });
  EXPECT_TRUE(done);
}

// Statements of two coroutines run at once on one thread: two sleeps of
// 0.3 s end together, not one after the other.
TEST(AsyncPoolTest, TwoCoroutinesRunStatementsAtOnceOnOneThread) {
  using namespace asio::experimental::awaitable_operators;
  const auto took = RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<Clock::duration> {
    auto pool = co_await OpenAsyncPool(ex, Small(2));
    if (!pool) co_return Clock::duration::max();
    const auto sleep = [&]() -> asio::awaitable<bool> {
      auto r = co_await pool->QueryRow("select sleep(0.3)");
      EXPECT_TRUE(r.Ok() && r->At(0) == Value("0")) << (r ? "" : r.Err().Text());
      co_return r.Ok();
    };
    const auto start = Clock::now();
    co_await (sleep() && sleep());
    co_return Clock::now() - start;
  });
  std::cout << "[ async    ] two sleeps of 0.3 s took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 500ms);
}

// A TCP listener on loopback that completes connections (the kernel's
// backlog) and never answers on them: a server frozen before its greeting.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Forwards loopback connections to the shared server. Freeze() makes it
// swallow what clients send from then on, so statements get no answer, as
// from a server that stopped; it counts the connections it accepted.
class FreezingProxy {
 public:
  explicit FreezingProxy(int target_port)
      : proxy_(target_port, [this](std::string_view) { return !frozen_; }) {}

  int Port() const { return proxy_.Port(); }
  int Accepted() const { return proxy_.Accepted(); }
  void Freeze(bool on) { frozen_ = on; }

 private:
  std::atomic<bool> frozen_{false};
  test::LoopbackProxy proxy_;  // after frozen_, which its threads read
};

// Ticks of a 50 ms timer until `stop`: proof that the thread was free while
// a statement waited. Shared, as the ticking coroutine outlives the test's.
struct Ticks {
  int count = 0;
  bool stop = false;
};

asio::awaitable<void> Tick(std::shared_ptr<Ticks> ticks) {
  while (!ticks->stop) {
    co_await Sleep(50ms);
    if (!ticks->stop) ++ticks->count;
  }
}

Limits OneSecondLimits() {
  Limits limits = Small(3);
  limits.connect_timeout = 1s;
  limits.read_timeout = 1s;
  limits.write_timeout = 1s;
  return limits;
}

TEST(AsyncPoolFrozenServerTest, ServerThatNeverAnswersFailsTheConnectInTime) {
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  Settings settings = test::SharedDb().Settings();
  settings.port = std::to_string(silent.Port());
  struct Outcome {
    std::optional<Error> error;
    Clock::duration took{};
    int ticks = 0;
  };
  const Outcome out = RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<Outcome> {
    Outcome o;
    auto ticks = std::make_shared<Ticks>();
    asio::co_spawn(ex, Tick(ticks), [](std::exception_ptr) {});
    const auto start = Clock::now();
    auto pool = co_await AsyncPool::Open(ex, settings, OneSecondLimits());
    o.took = Clock::now() - start;
    ticks->stop = true;
    o.ticks = ticks->count;
    if (!pool) o.error = pool.Err();
    co_return o;
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.took).count();
  std::cout << "[ frozen   ] connect to a silent listener failed after " << ms << " ms, "
            << out.ticks << " ticks of 50 ms meanwhile\n";
  ASSERT_TRUE(out.error.has_value()) << "connected to a server that never answered";
  EXPECT_TRUE(out.error->IsConnectionLevel()) << out.error->Text();
  EXPECT_GE(out.took, 900ms);
  EXPECT_LT(out.took, 5s);
  EXPECT_GE(out.ticks, 10) << "the thread was blocked while connecting";
}

// A connection whose wait ran out is broken: every later call fails at once,
// without waiting on the socket again.
TEST(AsyncConnectionTest, TimedOutConnectionFailsEveryLaterCallAtOnce) {
  FreezingProxy proxy(test::SharedDb().Port());
  ASSERT_NE(proxy.Port(), 0);
  Settings settings = test::SharedDb().Settings();
  settings.port = std::to_string(proxy.Port());
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto opened = co_await AsyncConnection::Open(ex, settings, OneSecondLimits());
    EXPECT_TRUE(opened.Ok());
    if (!opened) co_return false;
    AsyncConnection& c = **opened;
    proxy.Freeze(true);
    auto cut = co_await c.Ping();
    EXPECT_FALSE(cut.Ok());
    EXPECT_TRUE(c.Broken());
    proxy.Freeze(false);
    const auto start = Clock::now();
    auto ping = co_await c.Ping();
    auto query = co_await c.Query("select 1", {});
    auto commit = co_await c.Commit();
    EXPECT_LT(Clock::now() - start, 100ms);
    for (const Result<void>& r : {ping, commit}) {
      EXPECT_TRUE(!r.Ok() && r.Err().IsConnectionLevel());
    }
    EXPECT_TRUE(!query.Ok() && query.Err().number == 2006u);
    co_return true;
  });
}

// A server that stops answering mid-connection: each statement fails within
// the time limits with a connection-level error; a read is sent once more on
// a new connection, a write never; and the pool serves again afterwards.
TEST(AsyncPoolFrozenServerTest, FrozenServerFailsStatementsInTimeAndWritesAreNotResent) {
  struct Case {
    const char* name;
    bool write;
    std::chrono::milliseconds ping_idle_after;
    int connections;  // accepted by the proxy by the end of the statement
  };
  const Case cases[] = {
      {"write on an idle connection (not resent)", true, 1h, 1},
      {"read on an idle connection (sent once more on a new connection)", false, 1h, 2},
      {"write after a ping of an idle connection (never sent)", true, 0ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreezingProxy proxy(test::SharedDb().Port());
    ASSERT_NE(proxy.Port(), 0);
    Settings settings = test::SharedDb().Settings();
    settings.port = std::to_string(proxy.Port());
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
      Limits limits = OneSecondLimits();
      limits.ping_idle_after = c.ping_idle_after;
      auto pool = co_await OpenAsyncPool(ex, limits, settings);
      if (!pool) co_return false;
      EXPECT_EQ(proxy.Accepted(), 1);
      proxy.Freeze(true);
      const auto start = Clock::now();
      Result<void> r;
      if (c.write) {
        auto w = co_await pool->Exec("do 1");
        if (!w) r = w.Err();
      } else {
        auto q = co_await pool->Query("select 1");
        if (!q) r = q.Err();
      }
      const auto took = Clock::now() - start;
      std::cout << "[ frozen   ] " << c.name << ": failed after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      EXPECT_FALSE(r.Ok());
      if (!r) {
        EXPECT_TRUE(r.Err().IsConnectionLevel()) << r.Err().Text();
      }
      EXPECT_LT(took, 5s);
      EXPECT_EQ(proxy.Accepted(), c.connections);
      EXPECT_EQ(pool->CurrentStats().open, 0u) << "broken connections are closed";
      proxy.Freeze(false);
      auto after = co_await pool->QueryRow("select 1");
      EXPECT_TRUE(after.Ok()) << "the pool serves again: " << (after ? "" : after.Err().Text());
      co_return true;
    });
  }
}

}  // namespace
}  // namespace zandrel::mysql
