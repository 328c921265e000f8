#pragma once
// Login with token issue, and the platform accounts that may log in.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/blocking_threads.h"
#include "platform/crypto.h"
#include "platform/http/types.h"
#include "platform/record.h"
#include "security/throttle.h"

namespace zandrel::function {

// Body of a login (and of the credential post).
struct LoginInfo {
  std::optional<std::string> UserName;
  std::optional<std::string> Value;  // the password
  static constexpr auto Fields() {
    return std::tuple{record::F("UserName", "userName", "", &LoginInfo::UserName),
                      record::F("Value", "value", "", &LoginInfo::Value, record::kSecret)};
  }
};

// Reply of a login; "{}" when no token was issued.
struct TokenReturn {
  std::string Token;
  static constexpr auto Fields() {
    return std::tuple{record::F("Token", "X-Subject-Token", "", &TokenReturn::Token,
                                record::kOmitEmpty | record::kSecret)};
  }
};

// True when `accounts` holds `userName` and `password` matches its crypt(3)
// hash. A name or password holding NUL is refused. An unknown name costs one
// hash computation all the same (against the first configured hash), so the
// time of the answer does not tell which names exist. `check` is the hash
// comparison (a seam for tests; crypto::PasswordMatches by default).
using HashCheck = bool (*)(const std::string& password, const std::string& hash);
bool VerifyAgainst(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
                   const std::string& password, HashCheck check = crypto::PasswordMatches);

// What checking one name and password found.
enum class Verdict {
  kMatch,
  kWrongPassword,  // the name is configured, the password is not its own
  kUnknownUser,    // no configured account has the name
  kRefused,        // never valid (a NUL in the name or password): no hash computed
};
// VerifyAgainst with the reason of a failure, for the login metrics.
Verdict Verify(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
               const std::string& password, HashCheck check = crypto::PasswordMatches);

// Sets the platform accounts that may log in: during start-up, before the
// listener serves, and again on a reload (a login already begun keeps the
// list it read). Until then there are none and every login is refused.
void SetAccounts(std::vector<config::AuthAccount> accounts);

// VerifyAgainst the accounts of SetAccounts.
bool VerifyCredentials(const std::string& userName, const std::string& password);

// Outcome of one login, as zandrel_logins_total{result} counts it.
enum class LoginResult { kSuccess, kWrongPassword, kUnknownUser, kRefused, kThrottled };

// Checks a login of `userName` from the client `address`, throttled by
// `throttle`: an address past its failures is refused before any hash is
// computed (its first refusal of a block prints "login throttled: ..."), a
// failure counts against the address and a success clears it. Counts the
// outcome in the default metrics registry.
LoginResult CheckLogin(security::LoginThrottle& throttle,
                       const std::vector<config::AuthAccount>& accounts, const std::string& address,
                       const std::string& userName, const std::string& password,
                       HashCheck check = crypto::PasswordMatches);

// The kinds of credential counted apart, each in a throttle of its own with
// the same settings: a success of one kind clears only that kind's failures
// of the address, so a credential of one kind buys no guesses of the other,
// and guesses of one kind never block the other.
enum class Credential {
  kPlatformLogin,  // a platform account's password (the login route)
  kScimBearer,     // a SCIM bearer token
};

// Makes the process's throttles, one per Credential; called once during
// start-up, before any login. Without it each has
// security::LoginThrottle::Settings' defaults.
void InitThrottle(const security::LoginThrottle::Settings& settings);

// Gives every throttle of the process new limits (a reload): the counts and
// blocks they hold stay.
void SetThrottleLimits(const security::LoginThrottle::Settings& settings);

// The process's throttle of `kind`.
security::LoginThrottle& Throttle(Credential kind);

// Threads that check login passwords (crypt(3) takes
// milliseconds by design); a login beyond them waits for one, the I/O
// thread serving other connections meanwhile.
inline constexpr std::size_t kHashThreads = 2;

// The threads of the password checks.
BlockingThreads& HashThreads();

// POST "/v1/security/authentication/token": checks the name and password
// against the accounts of SetAccounts.
Task<void> Authentication(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function
