// Transactions that the server ends on its own: a deadlock, a killed
// connection, a statement that ends the transaction. No statement of such a
// transaction may run afterwards (it would run in autocommit), Commit fails
// and Rollback reports the abort. Against the program's shared server.
#include <gtest/gtest.h>

#include <thread>

#include "pool_helpers.h"

namespace zandrel::mysql {
namespace {

using pool_testing::CountOf;
using pool_testing::Kill;
using pool_testing::OpenPool;

// Brings transactions to an end from the server's side and compares what the Transaction object
// reports with what the tables hold afterwards. The abort tests begin a transaction, provoke its
// end, try more statements on the same object and then count rows through the pool, where a
// statement that had run in autocommit would show. The lock wait tests and the one on ordinary
// server errors cover the opposite: a failed statement alone leaves the transaction open.
// Committed rows stay on the server between tests, so each test needs its own row names. The last
// test covers how many transactions a pool lets run at once.
constexpr const char* kInsertUser = "insert into `user`(account_id) values (?)";
constexpr const char* kCountUser = "select count(*) from `user` where account_id=?";
// An update serves as the lock: InnoDB keeps the row's exclusive lock until the transaction ends,
// not just until the statement does.
constexpr const char* kLockRole = "update `group` set description=? where name=?";

// One pool serves the whole suite. It is static because the suite's set-up and tear-down are
// static functions that run outside any single test.
class TransactionAbortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pool_ = OpenPool(); }
  static void TearDownTestSuite() { pool_.reset(); }
  // A pool that failed to open is reported here, before a test body can dereference the null
  // pointer.
  void SetUp() override { ASSERT_NE(pool_, nullptr); }

  // The id of the last query the server ran on connection `thread_id`: it
  // stays the same while nothing reaches the server on that connection.
  static std::string LastQueryOf(std::uint64_t thread_id) {
    // The transaction keeps its own connection, so this lookup runs on another one and does not
    // change the id it reads.
    auto row = pool_->QueryRow("select query_id from information_schema.processlist where id=?",
                               static_cast<std::int64_t>(thread_id));
    EXPECT_TRUE(row.Ok()) << row.Err().Text();
    return row && row->At(0) ? *row->At(0) : "";
  }

  static std::shared_ptr<Pool> pool_;
};
std::shared_ptr<Pool> TransactionAbortTest::pool_;

TEST_F(TransactionAbortTest, DeadlockVictimRunsNothingMore) {
  enum class End { kRollback, kCommit };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"then rollback", End::kRollback}, {"then commit", End::kCommit}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case rows of its own, such as zt-dl-0-a and zt-dl-1-a, so the second
    // case does not collide with the first.
    const std::string tag = "zt-dl-" + std::to_string(n++);
    const std::string role_a = tag + "-a", role_b = tag + "-b", after = tag + "-after";
    ASSERT_TRUE(pool_->Exec("insert into `group`(name) values (?),(?)", role_a, role_b).Ok());

    // Two transactions lock the two rows in opposite order: the server
    // aborts one of them with error 1213.
    auto first = pool_->Begin();
    auto second = pool_->Begin();
    ASSERT_TRUE(first.Ok() && second.Ok());
    // Each transaction must hold its own row before either asks for the other's; otherwise one
    // could take both locks and no deadlock would form.
    ASSERT_TRUE(first->Exec(kLockRole, "first", role_a).Ok());
    ASSERT_TRUE(second->Exec(kLockRole, "second", role_b).Ok());
    Result<std::uint64_t> first_crossed = Error::Local("not run");
    // The crossing update blocks until the deadlock is resolved, so it needs a thread of its own.
    // Run one after the other on this thread, the second crossing would never be sent and the
    // first would just wait for its lock.
    std::thread crossing([&] { first_crossed = first->Exec(kLockRole, "first", role_b); });
    Result<std::uint64_t> second_crossed = second->Exec(kLockRole, "second", role_a);
    // The thread writes first_crossed, so it may be read only after the join.
    crossing.join();
    ASSERT_NE(first_crossed.Ok(), second_crossed.Ok()) << "exactly one transaction is the victim";
    // The server picks the victim, so the roles are taken from the outcome: whichever crossing
    // failed belongs to the victim.
    Transaction& victim = first_crossed.Ok() ? *second : *first;
    Transaction& survivor = first_crossed.Ok() ? *first : *second;
    const Error cause = first_crossed.Ok() ? second_crossed.Err() : first_crossed.Err();
    ASSERT_EQ(cause.number, 1213u) << cause.Text();
    EXPECT_TRUE(victim.Aborted());
    EXPECT_FALSE(survivor.Aborted());

    const std::string aborted = "transaction was aborted by the server: " + cause.Text();
    // Taken before the refused statements, so that an unchanged id afterwards shows they were
    // stopped on the client side.
    const std::string last_query = LastQueryOf(victim.ThreadId());
    auto insert = victim.Exec(kInsertUser, after);
    ASSERT_FALSE(insert.Ok()) << "the insert would have run in autocommit";
    EXPECT_EQ(insert.Err().Text(), aborted);
    auto read = victim.Query("select 1");
    ASSERT_FALSE(read.Ok());
    EXPECT_EQ(read.Err().Text(), aborted);
    EXPECT_EQ(LastQueryOf(victim.ThreadId()), last_query) << "a statement reached the server";
    // A check of the probe itself: if the id did not move for a real statement either, the
    // equality above would prove nothing.
    const std::string survivor_query = LastQueryOf(survivor.ThreadId());
    ASSERT_TRUE(survivor.Query("select 1").Ok());
    EXPECT_NE(LastQueryOf(survivor.ThreadId()), survivor_query) << "the probe sees a statement";

    auto ended = c.end == End::kCommit ? victim.Commit() : victim.Rollback();
    ASSERT_FALSE(ended.Ok()) << "the abort is reported, not success";
    EXPECT_EQ(ended.Err().Text(), aborted);
    // Ending the transaction once does not clear the abort; a second end fails too.
    EXPECT_FALSE(victim.Rollback().Ok());

    // The survivor must commit before the counts, which run on other connections and do not see
    // its uncommitted updates.
    ASSERT_TRUE(survivor.Commit().Ok());
    EXPECT_EQ(CountOf(*pool_, kCountUser, after), 0);
    EXPECT_EQ(CountOf(*pool_,
                      "select count(*) from `group` where description is not null and name "
                      "like concat(?, '%')",
                      tag),
              2)
        << "the survivor's two updates are committed";
  }
}

TEST_F(TransactionAbortTest, KilledConnectionEndsTheTransaction) {
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.Ok()) << tx.Err().Text();
  ASSERT_TRUE(tx->Exec(kInsertUser, "zt-killed-1").Ok());
  Kill(*pool_, tx->ThreadId());

  // The first statement after the kill is the one that discovers the loss, so it returns the plain
  // connection error. Later calls return that same text behind the abort prefix.
  auto lost = tx->Exec(kInsertUser, "zt-killed-2");
  ASSERT_FALSE(lost.Ok());
  EXPECT_TRUE(lost.Err().IsConnectionLevel()) << lost.Err().Text();
  EXPECT_TRUE(tx->Aborted());
  const std::string aborted = "transaction was aborted by the server: " + lost.Err().Text();

  auto again = tx->Exec(kInsertUser, "zt-killed-3");
  ASSERT_FALSE(again.Ok());
  EXPECT_EQ(again.Err().Text(), aborted);
  auto rolled = tx->Rollback();
  ASSERT_FALSE(rolled.Ok());
  EXPECT_EQ(rolled.Err().Text(), aborted);
  // The first insert had succeeded but is rolled back with its connection. The other two would be
  // found here if the transaction had quietly moved to a new connection.
  for (const char* id : {"zt-killed-1", "zt-killed-2", "zt-killed-3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(CountOf(*pool_, kCountUser, id), 0);
  }
}

TEST_F(TransactionAbortTest, LockWaitTimeoutKeepsTheTransactionOpen) {
  ASSERT_TRUE(pool_->Exec("insert into `group`(name) values (?)", "zt-lw").Ok());
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder.Ok());
  ASSERT_TRUE(holder->Exec(kLockRole, "holder", "zt-lw").Ok());

  auto waiter = pool_->Begin();
  ASSERT_TRUE(waiter.Ok());
  // Shortens the wait on the waiter's connection only, so the test takes about a second while the
  // holder keeps its lock.
  ASSERT_TRUE(waiter->Exec("set session innodb_lock_wait_timeout=1").Ok());
  // One row goes in before the timeout and one after it. Finding both after the commit shows that
  // the timeout undid the update alone.
  ASSERT_TRUE(waiter->Exec(kInsertUser, "zt-lw-before").Ok());
  auto timed_out = waiter->Exec(kLockRole, "waiter", "zt-lw");
  ASSERT_FALSE(timed_out.Ok());
  ASSERT_EQ(timed_out.Err().number, 1205u) << timed_out.Err().Text();
  // By default the server rolls back the statement only.
  EXPECT_FALSE(waiter->Aborted());
  EXPECT_TRUE(waiter->Exec(kInsertUser, "zt-lw-after").Ok());
  ASSERT_TRUE(holder->Rollback().Ok());
  ASSERT_TRUE(waiter->Commit().Ok());
  EXPECT_EQ(CountOf(*pool_, kCountUser, "zt-lw-before"), 1);
  EXPECT_EQ(CountOf(*pool_, kCountUser, "zt-lw-after"), 1);
}

// The pool's lock wait is set on each connection as it opens: a row lock held
// past it ends the waiting statement with 1205 on a connection that stays
// usable, long before a read limit would cut it.
TEST_F(TransactionAbortTest, LockWaitSetOnEveryConnection) {
  Limits limits;
  limits.lock_wait_timeout = std::chrono::seconds(1);
  limits.read_timeout = std::chrono::seconds(10);
  // These limits need a pool of their own; the holder below stays on the suite's pool, so the two
  // sides use different connections.
  auto own = OpenPool(limits);
  ASSERT_NE(own, nullptr);
  auto set = own->QueryRow("select @@session.innodb_lock_wait_timeout");
  ASSERT_TRUE(set.Ok()) << set.Err().Text();
  EXPECT_EQ(set->At(0).value_or(""), "1");

  ASSERT_TRUE(pool_->Exec("insert into `group`(name) values (?)", "zt-lw-pool").Ok());
  auto holder = pool_->Begin();
  ASSERT_TRUE(holder.Ok());
  ASSERT_TRUE(holder->Exec(kLockRole, "holder", "zt-lw-pool").Ok());
  auto waiter = own->Begin();
  ASSERT_TRUE(waiter.Ok());
  auto timed_out = waiter->Exec(kLockRole, "waiter", "zt-lw-pool");
  ASSERT_FALSE(timed_out.Ok());
  EXPECT_EQ(timed_out.Err().number, 1205u) << timed_out.Err().Text();
  EXPECT_FALSE(timed_out.Err().IsConnectionLevel());
  EXPECT_FALSE(waiter->Aborted());
  ASSERT_TRUE(holder->Rollback().Ok());
  // With the lock released, the same statement succeeds in the same transaction, which shows that
  // the connection survived the timeout.
  EXPECT_TRUE(waiter->Exec(kLockRole, "waiter", "zt-lw-pool").Ok());
  EXPECT_TRUE(waiter->Commit().Ok());
}

TEST_F(TransactionAbortTest, StatementThatEndsTheTransactionIsNoticed) {
  struct Case {
    const char* name;
    const char* statement;
  };
  const Case cases[] = {
      {"explicit commit", "commit"},
      {"statement with implicit commit", "create table if not exists zt_implicit (i int)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = "zt-ended-" + std::to_string(n++);
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.Ok());
    // The server carries the statement out, yet Exec reports failure because the transaction is no
    // longer open. The created table therefore exists and is dropped at the end.
    auto ending = tx->Exec(c.statement);
    EXPECT_FALSE(ending.Ok()) << "the caller learns that its transaction is gone";
    EXPECT_TRUE(tx->Aborted());
    auto insert = tx->Exec(kInsertUser, after);
    ASSERT_FALSE(insert.Ok());
    // Only the prefix is compared, as the rest of the text is the cause.
    EXPECT_TRUE(insert.Err().Text().starts_with("transaction was aborted by the server: "))
        << insert.Err().Text();
    EXPECT_FALSE(tx->Rollback().Ok());
    EXPECT_EQ(CountOf(*pool_, kCountUser, after), 0);
  }
  EXPECT_TRUE(pool_->Exec("drop table if exists zt_implicit").Ok());
}

TEST_F(TransactionAbortTest, ReadsAndServerErrorsKeepAnOpenTransaction) {
  auto tx = pool_->Begin();
  ASSERT_TRUE(tx.Ok());
  ASSERT_TRUE(tx->Exec(kInsertUser, "zt-open-1").Ok());
  EXPECT_TRUE(tx->Query("select account_id from `user` where account_id=?", "zt-open-1").Ok());
  // The duplicate key error 1062 relies on a group named admins already being there. Error 1064 on
  // the next line is a syntax error; both undo no more than their own statement.
  EXPECT_EQ(tx->Exec("insert into `group`(name) values (?)", "admins").Err().number, 1062u);
  EXPECT_EQ(tx->Query("select from where").Err().number, 1064u);
  EXPECT_FALSE(tx->Aborted());
  ASSERT_TRUE(tx->Exec(kInsertUser, "zt-open-2").Ok());
  ASSERT_TRUE(tx->Commit().Ok());
  EXPECT_EQ(CountOf(*pool_, kCountUser, "zt-open-1"), 1);
  EXPECT_EQ(CountOf(*pool_, kCountUser, "zt-open-2"), 1);
}

}  // namespace
}  // namespace zandrel::mysql

namespace zandrel::mysql {
namespace {

// Open transactions may hold only half of the connections, so the reads a
// unit of work makes outside its transaction always find one.
TEST(TransactionSlots, HalfThePoolAtMostAndReadsStillServed) {
  Limits limits;
  limits.max_open = 4;  // two transaction slots
  // Kept short because the third Begin below has to wait it out in full; the value also appears in
  // the expected message.
  limits.acquire_timeout = std::chrono::milliseconds(300);
  auto pool = pool_testing::OpenPool(limits);
  ASSERT_NE(pool, nullptr);
  auto first = pool->Begin();
  auto second = pool->Begin();
  ASSERT_TRUE(first.Ok() && second.Ok());

  auto third = pool->Begin();
  ASSERT_FALSE(third.Ok());
  EXPECT_EQ(third.Err().Text(), "no free transaction slot within 300ms: all 2 are in use");
  {
    // The other connections stay for reads.
    auto a = pool->Acquire();
    // Two transactions and these two connections make four, the pool's whole limit. Both go back
    // when the block ends.
    auto b = pool->Acquire();
    ASSERT_TRUE(a.Ok() && b.Ok());
    EXPECT_TRUE(a->QueryRow("select 1").Ok());
    EXPECT_TRUE(b->QueryRow("select 1").Ok());
  }

  // A slot comes back when a transaction ends, however it ends; a waiting
  // Begin takes it.
  std::thread ender([&] {
    // The pause lets Begin below start waiting first, and 50ms is well inside its 300ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(first->Commit().Ok());
  });
  auto waited = pool->Begin();
  ender.join();
  EXPECT_TRUE(waited.Ok()) << (waited.Ok() ? "" : waited.Err().Text());
  { auto dropped = std::move(*second); }  // destroyed unended: rolled back
  // The waited transaction still holds one of the two slots, so this succeeds only if destroying
  // the dropped one gave its slot back.
  EXPECT_TRUE(pool->Begin().Ok());
}

}  // namespace
}  // namespace zandrel::mysql
