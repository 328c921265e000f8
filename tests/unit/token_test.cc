// Tokens: drawing them, the issued-token set and the check in front of the
// guarded routes.
#include "security/token.h"
#include "platform/run_task.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <regex>

#include "platform/http/router.h"
#include "support/cross_origin.h"

namespace zandrel::security {
namespace {

// Hands out the given numbers in order and counts the draws.
class FakeSource : public RandomSource {
 public:
  explicit FakeSource(std::deque<std::int64_t> values) : values_(std::move(values)) {}
  std::int64_t Int63() override {
    ++draws;
    // An empty deque must not reach front(), which would be undefined. The 0 returned instead
    // reads as ten accepted chunks, so the caller's loop still ends and the test fails with a
    // message rather than hanging.
    if (values_.empty()) {
      ADD_FAILURE() << "more draws than values given";
      return 0;
    }
    std::int64_t v = values_.front();
    values_.pop_front();
    return v;
  }
  int draws = 0;

 private:
  std::deque<std::int64_t> values_;
};

// A 63-bit number whose 6-bit chunks, lowest first, are `chunks`; unnamed
// chunks are 63 (skipped).
std::int64_t Chunks(std::initializer_list<int> chunks) {
  std::uint64_t v = (std::uint64_t{1} << 60) - 1;  // ten chunks of 63
  int shift = 0;
  for (int c : chunks) {
    // Clears the six bits before setting them, since they start as ones. Each chunk must be 0 to
    // 63, and ten at most fit. Chunks({0, 1, 2}) puts 0 in bits 0 to 5, 1 in bits 6 to 11 and 2 in
    // bits 12 to 17, and leaves seven chunks of 63.
    v &= ~(std::uint64_t{63} << shift);
    v |= static_cast<std::uint64_t>(c) << shift;
    shift += 6;
  }
  return static_cast<std::int64_t>(v);
}

TEST(RandStringBytes, WithFakeSource) {
  constexpr std::int64_t kAllSkipped = 0x7FFFFFFFFFFFFFFF;  // ten chunks of 63, top bits set
  struct Case {
    std::string name;
    int n;
    std::deque<std::int64_t> values;
    std::string want;
    int draws;
  };
  // A chunk below 16 picks a letter from "abcdef0123456789", and the string fills from its end. So
  // 0, 1, 2 gives "cba", and from 16, 63, 5, 40, 15 only 5 ("f") and 15 ("9") count, giving "9f".
  const Case cases[] = {
      {"n = 0 still draws once", 0, {Chunks({0})}, "", 1},
      {"filled from the last position", 3, {Chunks({0, 1, 2})}, "cba", 1},
      {"chunks of 16 and above skipped", 2, {Chunks({16, 63, 5, 40, 15})}, "9f", 1},
      {"every letter of the alphabet",
       16,
       {Chunks({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Chunks({10, 11, 12, 13, 14, 15})},
       "9876543210fedcba",
       2},
      {"a new draw after ten chunks; top bits unused", 1, {kAllSkipped, Chunks({15})}, "9", 2},
      {"ten accepted chunks use up one draw",
       11,
       {Chunks({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Chunks({6})},
       "0aaaaaaaaaa",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case starts the draw count at zero.
    FakeSource src(c.values);
    EXPECT_EQ(RandStringBytes(c.n, src), c.want);
    EXPECT_EQ(src.draws, c.draws);
  }
}

TEST(RandStringBytes, RealSourceSpreadsEvenly) {
  constexpr std::string_view kAlphabet = "abcdef0123456789";
  constexpr int kLength = 160000;
  const std::string text = RandStringBytes(kLength);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kLength));
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  // Sixteen distinct characters, together with the loop below finding each letter of the alphabet,
  // means that no other character occurs.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  // Mean 10000 each, standard deviation about 97: 2500 is over 25 of them.
  for (char c : kAlphabet) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_GT(counts[c], 7500);
    EXPECT_LT(counts[c], 12500);
  }
}

TEST(GenRandToken, PatternAndUniqueness) {
  // 32 hex digits and four dashes, 36 characters in all.
  const std::regex pattern("^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$");
  const std::string first = GenRandToken();
  const std::string second = GenRandToken();
  EXPECT_TRUE(std::regex_match(first, pattern)) << first;
  EXPECT_TRUE(std::regex_match(second, pattern)) << second;
  EXPECT_NE(first, second);
}

// A TokenSet on a clock the test moves.
struct TokenSetFixture : ::testing::Test {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  TokenSet Make(std::chrono::seconds lifetime, std::size_t cap) {
    // The set reads the fixture's `now` through this pointer at each call, so moving `now` ages
    // tokens already added, and the set must not outlive the fixture.
    return TokenSet(lifetime, cap, [this] { return now; });
  }
};

TEST_F(TokenSetFixture, ValidUntilExpiry) {
  TokenSet set = Make(std::chrono::seconds(10), 100);
  set.Add("t1");
  EXPECT_TRUE(set.Contains("t1"));
  EXPECT_FALSE(set.Contains("t2"));
  now += std::chrono::milliseconds(9999);
  EXPECT_TRUE(set.Contains("t1"));
  // Exactly 10 s after the Add the token is already invalid: the lifetime excludes its end.
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(set.Contains("t1"));
  now += std::chrono::hours(1);
  EXPECT_FALSE(set.Contains("t1"));
  EXPECT_EQ(set.Size(), 0u);
}

TEST_F(TokenSetFixture, CapDropsOldestFirst) {
  TokenSet set = Make(std::chrono::seconds(100), 2);
  set.Add("a");
  now += std::chrono::seconds(1);
  set.Add("b");
  now += std::chrono::seconds(1);
  // "a" still has 98 s to live here; only the cap of 2 pushes it out.
  set.Add("c");
  EXPECT_FALSE(set.Contains("a"));
  EXPECT_TRUE(set.Contains("b"));
  EXPECT_TRUE(set.Contains("c"));
  EXPECT_EQ(set.Size(), 2u);
}

TEST_F(TokenSetFixture, ExpiredTokensFreeTheirPlaceFirst) {
  TokenSet set = Make(std::chrono::seconds(10), 2);
  set.Add("a");
  now += std::chrono::seconds(5);
  set.Add("b");
  // Now at 11 s: "a" ended at 10 s and "b" lasts until 15 s. Removing "a" already makes room for
  // "c"; dropping one more for the cap would lose "b".
  now += std::chrono::seconds(6);  // "a" expired, "b" still live
  set.Add("c");
  EXPECT_TRUE(set.Contains("b"));
  EXPECT_TRUE(set.Contains("c"));
  EXPECT_EQ(set.Size(), 2u);
}

// New limits (a reload) apply to the tokens added after; those issued keep
// their own expiry.
TEST_F(TokenSetFixture, NewLimitsLeaveIssuedTokensTheirExpiry) {
  TokenSet set = Make(std::chrono::seconds(10), 100);
  set.Add("short");
  set.SetLimits(std::chrono::seconds(100), 100);
  set.Add("long");
  now += std::chrono::seconds(10);
  EXPECT_FALSE(set.Contains("short"));
  EXPECT_TRUE(set.Contains("long"));
  set.SetLimits(std::chrono::seconds(5), 100);
  // Added at 10 s with a lifetime of 5 s, this token ends at 15 s, long before "long", which ends
  // at 100 s. After a reload the order of adding is therefore not the order of expiry, and a
  // lookup has to judge each token by its own time.
  set.Add("after");
  now += std::chrono::seconds(80);  // 90 s after "long" was added
  EXPECT_TRUE(set.Contains("long"));
  EXPECT_FALSE(set.Contains("after"));
  now += std::chrono::seconds(10);
  EXPECT_FALSE(set.Contains("long"));
}

TEST_F(TokenSetFixture, EmptyStringNeverValid) {
  TokenSet set = Make(std::chrono::seconds(10), 10);
  // Were the empty string held, a request with an empty token header could match it.
  set.Add("");
  EXPECT_FALSE(set.Contains(""));
}

TEST(WellFormedToken, OnlyTheIssuedForm) {
  struct Case {
    std::string name, token;
    bool want;
  };
  // "groups shifted" and "NUL inside" keep the right length of 36, so a length check alone would
  // let them pass. The explicit size keeps the "a" behind the NUL in the string.
  const Case cases[] = {
      {"issued form", "1e173734-faad-0751-a663-51e4f75db99a", true},
      {"fresh token", GenRandToken(), true},
      {"empty", "", false},
      {"upper case", "1E173734-FAAD-0751-A663-51E4F75DB99A", false},
      {"letter beyond f", "1e173734-faag-0751-a663-51e4f75db99a", false},
      {"one character short", "1e173734-faad-0751-a663-51e4f75db99", false},
      {"one character more", "1e173734-faad-0751-a663-51e4f75db99aa", false},
      {"groups shifted", "1e17373-4faad-0751-a663-51e4f75db99a", false},
      {"no dashes", "1e173734faad0751a66351e4f75db99a", false},
      {"blank added", "1e173734-faad-0751-a663-51e4f75db99a ", false},
      {"NUL inside", std::string("1e173734-faad-0751-a663-51e4f75db9\0a", 36), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WellFormedToken(c.token), c.want);
  }
}

// TokenCheckMiddleware in front of a route of a small router, on the
// process's issued-token set.
struct TokenCheckFixture : ::testing::Test {
  int ran = 0;
  http::Mux router;
  std::string token = GenRandToken();

  void SetUp() override {
    // The set belongs to the process, not to the fixture, so it is set up before the token is
    // added, and each test adds a token of its own.
    InitTokens(TokenLimits{std::chrono::seconds(3600), 100});
    ASSERT_TRUE(RunTask([&] { return AddToken(token); }));
    router.Handle("GET", "/guarded",
                  TokenCheckMiddleware([this](http::ResponseWriter& w, http::Request&) {
                    ++ran;
                    w.Write("served");
                  }));
  }

  http::ResponseWriter Run(const std::string& header, const std::string& value) {
    http::Request r;
    r.method = "GET";
    r.path = "/guarded";
    // An empty name sends no header at all, which is a different case from a header with an empty
    // value.
    if (!header.empty()) r.header.Add(header, value);
    http::ResponseWriter w;
    router.Serve(w, r);
    return w;
  }
};

TEST_F(TokenCheckFixture, PassesWithLiveToken) {
  // Header names match in any letter case; the token's value does not change.
  for (const std::string header : {"AccessToken", "accesstoken", "ACCESSTOKEN"}) {
    SCOPED_TRACE(header);
    ran = 0;
    http::ResponseWriter w = Run(header, token);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "served");
  }
}

TEST_F(TokenCheckFixture, RefusesWithoutRunningTheHandler) {
  struct Case {
    std::string name, header, value;
  };
  // The unknown token has the issued form but was never added, so its form alone must not admit
  // it. The last two cases carry the live token: the blank must not be trimmed away, and another
  // header must not be searched.
  const Case cases[] = {
      {"no header", "", ""},
      {"empty value", "AccessToken", ""},
      {"unknown token", "AccessToken", GenRandToken()},
      {"token with a blank added", "AccessToken", token + " "},
      {"token in another header", "X-Subject-Token", token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the count has to start again for each case.
    ran = 0;
    http::ResponseWriter w = Run(c.header, c.value);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(w.Status(), 401);
    EXPECT_TRUE(w.Body().starts_with(R"({"error":{"errorCode":"1","errorInfo":")")) << w.Body();
    EXPECT_TRUE(w.Body().ends_with(R"("}})")) << w.Body();
    // The wording of errorInfo is left open, but it must not be empty: the body has to be longer
    // than the same JSON without a message.
    EXPECT_GT(w.Body().size(), std::string(R"({"error":{"errorCode":"1","errorInfo":""}})").size());
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json;charset=UTF-8");
    // Refusals need these headers too, as a browser otherwise hides the 401 from a script of
    // another origin.
    test::ExpectCrossOrigin(w.Header());
  }
}

}  // namespace
}  // namespace zandrel::security
