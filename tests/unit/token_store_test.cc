// The database token store's pieces that need no database: the digest the
// table holds and the cache of confirmed tokens.
#include "security/token_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zandrel::security {
namespace {

TEST(TokenDigest, Sha256InLowercaseHex) {
  struct Case {
    std::string name, token, want;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a token", "1e173734-faad-0751-a663-51e4f75db99a",
       "c52bd3495184b5adcb962be428426e699f3452b79c1336d6f8431e149475cd19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokenDigest(c.token), c.want);
  }
  EXPECT_NE(TokenDigest("1e173734-faad-0751-a663-51e4f75db99a"),
            TokenDigest("1e173734-faad-0751-a663-51e4f75db99b"));
}

// A ExpiringSet on a clock the test moves.
struct ExpiringSetFixture : ::testing::Test {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  ExpiringSet Make(std::chrono::milliseconds max_age, std::size_t cap) {
    return ExpiringSet(max_age, cap, [this] { return now; });
  }
};

TEST_F(ExpiringSetFixture, AnswerLivesAtMostMaxAge) {
  ExpiringSet cache = Make(std::chrono::seconds(5), 100);
  cache.Put("long", std::chrono::hours(1));             // cut to 5 s
  cache.Put("short", std::chrono::milliseconds(1500));  // its own time left
  cache.Put("spent", std::chrono::milliseconds(0));     // never held
  EXPECT_TRUE(cache.Contains("long"));
  EXPECT_TRUE(cache.Contains("short"));
  EXPECT_FALSE(cache.Contains("spent"));
  now += std::chrono::milliseconds(1500);
  EXPECT_FALSE(cache.Contains("short"));
  EXPECT_TRUE(cache.Contains("long"));
  now += std::chrono::milliseconds(3499);
  EXPECT_TRUE(cache.Contains("long"));
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(cache.Contains("long"));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(ExpiringSetFixture, CapacityDropsOldestFirst) {
  ExpiringSet cache = Make(std::chrono::seconds(5), 2);
  cache.Put("a", std::chrono::seconds(5));
  now += std::chrono::milliseconds(10);
  cache.Put("b", std::chrono::seconds(5));
  now += std::chrono::milliseconds(10);
  cache.Put("a", std::chrono::seconds(5));  // renewed: now the newest
  now += std::chrono::milliseconds(10);
  cache.Put("c", std::chrono::seconds(5));
  EXPECT_TRUE(cache.Contains("a"));
  EXPECT_FALSE(cache.Contains("b"));
  EXPECT_TRUE(cache.Contains("c"));
  EXPECT_EQ(cache.Size(), 2u);
  // Renewal restarts the age: "a" outlives its first entry.
  now += std::chrono::milliseconds(4985);
  EXPECT_TRUE(cache.Contains("a"));
  EXPECT_FALSE(cache.Contains(""));
}

TEST_F(ExpiringSetFixture, ManyRenewalsStayWithinTheCap) {
  ExpiringSet cache = Make(std::chrono::seconds(5), 8);
  for (int i = 0; i < 10000; ++i) {
    cache.Put("t" + std::to_string(i % 20), std::chrono::seconds(5));
    now += std::chrono::microseconds(10);
    ASSERT_LE(cache.Size(), 8u) << i;
  }
  EXPECT_TRUE(cache.Contains("t19"));  // the last put
  EXPECT_FALSE(cache.Contains("t0"));  // put 19 puts earlier, beyond the 8 newest
}

}  // namespace
}  // namespace zandrel::security
