// Failed logins per client address: the throttle table and the login check
// that uses it, on a clock the test moves.
#include "security/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "function/login.h"
#include "platform/metrics.h"

namespace zandrel::function {
namespace {

using namespace std::chrono_literals;
using security::kThrottleMaxAddresses;
using security::LoginThrottle;

// A clock that only moves when the test says so.
class ManualClock {
 public:
  std::function<LoginThrottle::Clock::time_point()> Now() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::seconds by) { now_ += by; }

 private:
  LoginThrottle::Clock::time_point now_{std::chrono::hours(1)};
};

// The hash computations of CheckLogin; a password matches when it is
// "right".
struct CountingHash {
  static inline int calls = 0;
  static bool Check(const std::string& password, const std::string&) {
    ++calls;
    return password == "right";
  }
};

class CheckLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { CountingHash::calls = 0; }

  LoginResult Login(const std::string& address, const std::string& password,
                    const std::string& user = "platform") {
    return CheckLogin(throttle_, accounts_, address, user, password, &CountingHash::Check);
  }
  // `n` wrong passwords from `address`, each of which must be checked.
  void Fail(const std::string& address, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(Login(address, "wrong"), LoginResult::kWrongPassword) << "failure " << i + 1;
    }
  }

  ManualClock clock_;
  LoginThrottle throttle_{{10, 60s, kThrottleMaxAddresses}, clock_.Now()};
  const std::vector<config::AuthAccount> accounts_ = {{"platform", "$6$salt$hash"}};
};

TEST_F(CheckLoginTest, EleventhLoginFromOneAddressIsRefusedWithoutAHash) {
  Fail("10.0.0.1", 10);
  EXPECT_EQ(CountingHash::calls, 10);

  struct Case {
    std::string name, user, password;
  };
  const Case cases[] = {
      {"wrong password", "platform", "wrong"},
      {"right password: the whole address is refused", "platform", "right"},
      {"unknown user", "nobody", "wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHash::calls = 0;
    EXPECT_EQ(Login("10.0.0.1", c.password, c.user), LoginResult::kThrottled);
    EXPECT_EQ(CountingHash::calls, 0);
  }

  // Another address is served, right and wrong alike.
  CountingHash::calls = 0;
  EXPECT_EQ(Login("10.0.0.2", "right"), LoginResult::kSuccess);
  EXPECT_EQ(Login("10.0.0.2", "wrong"), LoginResult::kWrongPassword);
  EXPECT_EQ(Login("::1", "wrong", "nobody"), LoginResult::kUnknownUser);
  EXPECT_EQ(CountingHash::calls, 3);

  // Still blocked just before the period ends (refusals do not extend it).
  clock_.Advance(59s);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kThrottled);
  clock_.Advance(1s);
  CountingHash::calls = 0;
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kSuccess);
  EXPECT_EQ(CountingHash::calls, 1);
}

// New limits (a reload) judge the counts held: failures made under the old
// limit count towards the new one, and a block lasts the new period.
TEST_F(CheckLoginTest, NewLimitsKeepTheCountsHeld) {
  Fail("10.0.0.1", 5);
  throttle_.SetLimits(6, 120s);
  Fail("10.0.0.1", 1);  // the sixth: the address is blocked
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kThrottled);
  clock_.Advance(119s);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kThrottled);
  clock_.Advance(1s);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kSuccess);
  // A raised limit lets more failures through before the block.
  throttle_.SetLimits(20, 60s);
  Fail("10.0.0.2", 19);
  EXPECT_EQ(Login("10.0.0.2", "wrong"), LoginResult::kWrongPassword);
  EXPECT_EQ(Login("10.0.0.2", "right"), LoginResult::kThrottled);
}

TEST_F(CheckLoginTest, ServedAgainAfterThePeriodWithAFreshCount) {
  Fail("10.0.0.1", 10);
  ASSERT_EQ(Login("10.0.0.1", "wrong"), LoginResult::kThrottled);
  clock_.Advance(60s);
  // A new count: nine failures are allowed again before the tenth blocks.
  Fail("10.0.0.1", 9);
  EXPECT_EQ(Login("10.0.0.1", "wrong"), LoginResult::kWrongPassword);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kThrottled);
}

TEST_F(CheckLoginTest, SuccessResetsTheCount) {
  Fail("10.0.0.1", 9);
  ASSERT_EQ(Login("10.0.0.1", "right"), LoginResult::kSuccess);
  Fail("10.0.0.1", 9);
  // Eighteen failures in the period, but never ten in a row.
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kSuccess);
}

TEST_F(CheckLoginTest, FailuresOlderThanThePeriodDoNotCount) {
  Fail("10.0.0.1", 9);
  clock_.Advance(60s);
  Fail("10.0.0.1", 9);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kSuccess);
}

TEST_F(CheckLoginTest, NulInACredentialCountsAsAFailureWithoutAHash) {
  Fail("10.0.0.1", 9);
  CountingHash::calls = 0;
  EXPECT_EQ(Login("10.0.0.1", std::string("right\0", 6)), LoginResult::kRefused);
  EXPECT_EQ(CountingHash::calls, 0);
  EXPECT_EQ(Login("10.0.0.1", "right"), LoginResult::kThrottled);
}

TEST_F(CheckLoginTest, ThrottledLinePrintedOncePerBlock) {
  Fail("10.0.0.1", 10);
  Fail("bad\naddr", 10);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    Login("10.0.0.1", "wrong");
    Login("bad\naddr", "wrong");
  }
  clock_.Advance(60s);
  Fail("10.0.0.1", 10);
  Login("10.0.0.1", "right");
  Login("10.0.0.1", "right");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "login throttled: 10.0.0.1 after 10 failures\n"
            "login throttled: bad\\naddr after 10 failures\n"
            "login throttled: 10.0.0.1 after 10 failures\n");
}

TEST_F(CheckLoginTest, OutcomesAreCounted) {
  auto& logins = metrics::Default().AddCounter("zandrel_logins_total", "", {"result"});
  auto& refusals = metrics::Default().AddCounter("zandrel_login_refusals_total", "", {"cause"});
  struct Want {
    std::string result;
    std::uint64_t before;
    std::uint64_t added;
  };
  std::vector<Want> wants = {{"success", 0, 1},
                             {"wrong_password", 0, 10},
                             {"unknown_user", 0, 1},
                             {"refused", 0, 1},
                             {"throttled", 0, 2}};
  for (Want& w : wants) w.before = logins.With({w.result}).Value();
  const std::uint64_t throttled_before = refusals.With({"throttled"}).Value();
  const std::uint64_t nul_before = refusals.With({"nul_byte"}).Value();

  Login("10.0.0.9", "right");
  Login("10.0.0.9", "x", "nobody");
  Login("10.0.0.9", std::string("\0", 1));
  Fail("10.0.0.1", 10);
  Login("10.0.0.1", "wrong");
  Login("10.0.0.1", "right");

  for (const Want& w : wants) {
    SCOPED_TRACE(w.result);
    EXPECT_EQ(logins.With({w.result}).Value() - w.before, w.added);
  }
  // Counted once: as a throttled login, not again as a refusal.
  EXPECT_EQ(refusals.With({"throttled"}).Value() - throttled_before, 0u);
  EXPECT_EQ(refusals.With({"nul_byte"}).Value() - nul_before, 1u);
}

// A wrong-password hash check slow enough for concurrent checks to overlap.
struct SlowHash {
  static inline std::atomic<int> calls{0};
  static bool Check(const std::string&, const std::string&) {
    ++calls;
    std::this_thread::sleep_for(2ms);
    return false;
  }
};

// Many wrong logins from one address at once: admission and counting are one
// step, so no more hashes are checked than the limit allows, however the
// checks interleave.
TEST(LoginThrottle, ConcurrentWrongLoginsCheckNoMoreHashesThanTheLimit) {
  const std::vector<config::AuthAccount> accounts = {{"platform", "$6$salt$hash"}};
  for (int clients : {32, 100, 200}) {
    SCOPED_TRACE(std::to_string(clients) + " clients");
    SlowHash::calls = 0;
    LoginThrottle throttle({10, 60s, kThrottleMaxAddresses});
    std::atomic<int> wrong{0}, throttled{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        const LoginResult r =
            CheckLogin(throttle, accounts, "10.9.9.9", "platform", "guess", &SlowHash::Check);
        ++(r == LoginResult::kThrottled ? throttled : wrong);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(SlowHash::calls.load(), 10);
    EXPECT_EQ(wrong.load(), 10);
    EXPECT_EQ(throttled.load(), clients - 10);
    // The address is blocked now; another is served.
    EXPECT_EQ(CheckLogin(throttle, accounts, "10.9.9.9", "platform", "guess", &SlowHash::Check),
              LoginResult::kThrottled);
    EXPECT_EQ(CheckLogin(throttle, accounts, "10.9.9.8", "platform", "guess", &SlowHash::Check),
              LoginResult::kWrongPassword);
  }
}

// A right-password check slow enough for concurrent checks to overlap.
struct SlowRightHash {
  static bool Check(const std::string&, const std::string&) {
    std::this_thread::sleep_for(20ms);
    return true;
  }
};

// More right logins from one address at once than it has places: the ones
// past the limit wait for a place instead of being refused.
TEST(LoginThrottle, ConcurrentRightLoginsPastTheLimitAllSucceed) {
  const std::vector<config::AuthAccount> accounts = {{"platform", "$6$salt$hash"}};
  LoginThrottle throttle({10, 60s, kThrottleMaxAddresses});
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      if (CheckLogin(throttle, accounts, "10.9.9.7", "platform", "right", &SlowRightHash::Check) ==
          LoginResult::kSuccess) {
        ++succeeded;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 24);
}

// A place taken by a check in progress is given back when it ends: a success
// frees the address, and a check running while another succeeds still ends.
TEST(LoginThrottle, PlacesOfRunningChecksAreGivenBack) {
  ManualClock clock;
  LoginThrottle throttle({2, 10s, 100}, clock.Now());
  ASSERT_TRUE(throttle.Admit("a").allowed);
  ASSERT_TRUE(throttle.Admit("a").allowed);
  EXPECT_FALSE(throttle.Admit("a").allowed) << "two checks running fill the two places";
  throttle.Succeeded("a");
  EXPECT_TRUE(throttle.Admit("a").allowed);
  throttle.Failed("a");
  throttle.Failed("a");
  EXPECT_FALSE(throttle.Admit("a").allowed) << "two failures block";
  clock.Advance(10s);
  EXPECT_TRUE(throttle.Admit("a").allowed) << "the block is over";
}

// TryAdmit takes a place as Admit does, but never waits for one: checks on an
// I/O thread are refused at once while running checks fill the places.
TEST(LoginThrottle, TryAdmitRefusesAtOnceWhenPlacesAreHeld) {
  LoginThrottle throttle({2, 10s, 100, 5s});
  ASSERT_TRUE(throttle.TryAdmit("a").allowed);
  ASSERT_TRUE(throttle.Admit("a").allowed);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(throttle.TryAdmit("a").allowed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "waited for a place";
  EXPECT_TRUE(throttle.TryAdmit("b").allowed) << "another address has its own places";
  throttle.Failed("a");
  throttle.Succeeded("a");
  EXPECT_TRUE(throttle.TryAdmit("a").allowed) << "a success frees the address";
}

TEST(LoginThrottle, FirstRefusalIsFlaggedOncePerBlock) {
  ManualClock clock;
  LoginThrottle throttle({2, 10s, 100}, clock.Now());
  throttle.Failed("a");
  EXPECT_TRUE(throttle.Admit("a").allowed);
  throttle.Failed("a");
  const LoginThrottle::Admission first = throttle.Admit("a");
  EXPECT_FALSE(first.allowed);
  EXPECT_TRUE(first.first_refusal);
  EXPECT_EQ(first.failures, 2);
  const LoginThrottle::Admission second = throttle.Admit("a");
  EXPECT_FALSE(second.allowed);
  EXPECT_FALSE(second.first_refusal);
}

TEST(LoginThrottle, TableIsCappedAndExpires) {
  ManualClock clock;
  LoginThrottle throttle({2, 10s, 3}, clock.Now());
  throttle.Failed("a");
  throttle.Failed("a");  // blocked
  clock.Advance(1s);
  throttle.Failed("b");
  throttle.Failed("c");
  EXPECT_EQ(throttle.Size(), 3u);
  // A spray from new addresses keeps the table at its cap, the oldest going
  // first; "b" failed again, so it is no longer the oldest.
  throttle.Failed("b");
  throttle.Failed("d");
  EXPECT_EQ(throttle.Size(), 3u);
  EXPECT_TRUE(throttle.Admit("a").allowed) << "the oldest entry should have been dropped";
  throttle.Failed("b");
  EXPECT_FALSE(throttle.Admit("b").allowed) << "b's count should have survived the spray";
  for (int i = 0; i < 1000; ++i) throttle.Failed("spray-" + std::to_string(i));
  EXPECT_EQ(throttle.Size(), 3u);
  // Ten seconds after their last failure, entries are gone.
  clock.Advance(10s);
  EXPECT_TRUE(throttle.Admit("x").allowed);
  EXPECT_EQ(throttle.Size(), 0u);
}

TEST(LoginThrottle, SuccessForgetsTheAddress) {
  ManualClock clock;
  LoginThrottle throttle({2, 10s, 100}, clock.Now());
  throttle.Failed("a");
  throttle.Failed("b");
  throttle.Succeeded("a");
  throttle.Succeeded("unknown");
  EXPECT_EQ(throttle.Size(), 1u);
  throttle.Failed("a");
  EXPECT_TRUE(throttle.Admit("a").allowed);
}

}  // namespace
}  // namespace zandrel::function
