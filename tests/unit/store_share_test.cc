// How the pool's limits are shared out among the I/O threads.
#include <gtest/gtest.h>

#include "store/db.h"

namespace zandrel::store {
namespace {

TEST(ShareLimits, EachThreadGetsItsShareRoundedUp) {
  struct Case {
    const char* name;
    std::size_t max_open, max_idle, max_transactions, threads;
    std::size_t want_open, want_idle, want_transactions;
  };
  const Case cases[] = {
      {"one thread keeps everything", 20, 10, 0, 1, 20, 10, 0},
      {"two threads halve it", 20, 10, 0, 2, 10, 5, 0},
      {"three threads round up", 20, 10, 0, 3, 7, 4, 0},
      {"idle never above open", 4, 10, 0, 2, 2, 2, 0},
      {"more threads than connections: one each", 2, 2, 0, 8, 1, 1, 0},
      {"explicit transaction slots are shared too", 20, 10, 5, 2, 10, 5, 3},
      {"no thread counts as one", 20, 10, 0, 0, 20, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mysql::Limits limits;
    limits.max_open = c.max_open;
    limits.max_idle = c.max_idle;
    limits.max_transactions = c.max_transactions;
    const mysql::Limits share = ShareLimits(limits, c.threads);
    EXPECT_EQ(share.max_open, c.want_open);
    EXPECT_EQ(share.max_idle, c.want_idle);
    // 0 leaves the pool to take half of its own share.
    EXPECT_EQ(share.max_transactions, c.want_transactions);
    EXPECT_EQ(share.read_timeout, limits.read_timeout) << "the time limits are not shared";
  }
}

// The limits in the metrics are the process's, whichever threads have made
// their pool yet: before any request they are already the whole of them.
TEST(ShareLimits, StatsShowTheLimitsOfEveryThreadBeforeAnyPoolIsMade) {
  struct Case {
    const char* name;
    std::size_t max_open, max_transactions, threads;
    std::size_t want_open, want_transactions;
  };
  const Case cases[] = {
      {"one thread", 20, 0, 1, 20, 10},
      {"two threads", 20, 0, 2, 20, 10},
      {"three threads open a connection more than asked", 20, 0, 3, 21, 9},
      {"explicit transaction slots", 20, 5, 2, 20, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mysql::Limits limits;
    limits.max_open = c.max_open;
    limits.max_transactions = c.max_transactions;
    SetDbSettings(mysql::Settings{}, limits, c.threads);
    const mysql::Stats stats = CurrentStats();
    EXPECT_EQ(stats.max_open, c.want_open);
    EXPECT_EQ(stats.max_transactions, c.want_transactions);
    EXPECT_EQ(stats.open, 0u);
  }
}

}  // namespace
}  // namespace zandrel::store
