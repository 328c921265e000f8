#pragma once
// Failed logins counted per client address, so that password guessing from one
// address is refused for a while before any hash is computed for it.
//
// An address that has `failures` failed logins within `period` (counted from
// its first failure) is blocked for `period` from the failure that reached the
// limit: every login from it is refused, the right password included. Attempts
// refused while blocked neither count nor extend the block. A successful login
// forgets the address. Each address is counted on its own: guessing from one
// never blocks another. A throttle counts one kind of credential: each kind
// (a platform password, a bearer token) has a throttle of its own, so a
// success of one kind never clears the failures of another.
//
// Admission and counting are one step: Admit reserves a place for the check
// it allows, counted with the failures until Failed or Succeeded ends it, so
// however many logins from one address arrive at once, no more than
// `failures` of them have their hash checked per period. Every allowed Admit
// must be followed by exactly one Failed or Succeeded for the same address.
//
// Memory: at most `max_addresses` addresses are held. Addresses whose last
// failure is older than `period` are dropped as time passes; when the table is
// full, the address with the oldest failure is dropped for the new one.
//
// Thread safety: every member may be called from any thread (one lock).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zandrel::security {

inline constexpr std::size_t kThrottleMaxAddresses = 100000;

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    std::int64_t failures = 10;       // failed logins allowed per period
    std::chrono::seconds period{60};  // counting window and length of a block
    std::size_t max_addresses = kThrottleMaxAddresses;
    // How long a login waits for a place held by checks still running before
    // it is refused.
    std::chrono::milliseconds place_wait{2000};
  };

  // What Admit decided for one login.
  struct Admission {
    bool allowed = true;
    bool first_refusal = false;  // the first refusal of this block (print it once)
    std::int64_t failures = 0;   // failures that led to the block
  };

  // `now` is the clock (a seam for tests).
  explicit LoginThrottle(Settings settings, std::function<Clock::time_point()> now = Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Whether a login from `address` may have its credentials checked; an
  // allowed one holds a place until Failed or Succeeded. When the address's
  // failures and running checks fill its places, waits (at most
  // Settings::place_wait) for a running check to end: one that succeeds frees
  // the places, one that fails may block the address.
  Admission Admit(const std::string& address);
  // The same, but never waits: when running checks fill the address's places
  // it is refused at once. For checks made on an I/O thread, which must not
  // block.
  Admission TryAdmit(const std::string& address);
  // A login from `address` had wrong credentials (its place, if it held one,
  // becomes a failure).
  void Failed(const std::string& address);
  // A login from `address` succeeded: its count starts again from zero (the
  // places of other checks still running are kept).
  void Succeeded(const std::string& address);

  // Addresses held.
  std::size_t Size() const;

  // New failures and period for the checks from now on (a reload): the
  // counts and blocks held stay, each judged by the new values.
  void SetLimits(std::int64_t failures, std::chrono::seconds period);

 private:
  struct Entry {
    std::string address;
    std::int64_t failures = 0;
    Clock::time_point window_start;  // first failure of the current count
    Clock::time_point last;          // latest failure; the table's order
    bool blocked = false;
    Clock::time_point blocked_until;
    bool reported = false;  // the block's first refusal has been returned
  };
  using List = std::list<Entry>;

  // Admit, waiting for a place until `give_up` at most.
  Admission AdmitUntil(const std::string& address, Clock::time_point give_up);
  // Drops the addresses whose latest failure is `period` old. mutex_ held.
  void Expire(Clock::time_point now);
  // Ends one place of `address` taken by Admit, if any. mutex_ held.
  void EndCheck(const std::string& address);

  Settings settings_;  // failures and period guarded by mutex_ (SetLimits); the rest fixed
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::condition_variable places_freed_;  // a running check ended
  List entries_;                          // oldest latest failure first; guarded by mutex_
  // Keys view the address of their entry. Guarded by mutex_.
  std::unordered_map<std::string_view, List::iterator> index_;
  // Checks admitted and not yet ended, per address; an address leaves when
  // its last one ends, so this holds only logins in progress. Guarded by
  // mutex_.
  std::unordered_map<std::string, std::int64_t> running_;
};

}  // namespace zandrel::security
