#include "function/login.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "function/body.h"
#include "log/console.h"
#include "platform/http/types.h"
#include "platform/json/codec.h"
#include "platform/metrics.h"
#include "platform/snapshot.h"
#include "security/token.h"
#include "store/audit.h"

namespace zandrel::function {

Verdict Verify(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
               const std::string& password, HashCheck check) {
  // crypt(3) reads C strings: a NUL would cut the password (or name) short,
  // so text after it would be ignored. Such a pair is never valid.
  if (userName.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return Verdict::kRefused;
  }
  const config::AuthAccount* decoy = nullptr;
  for (const auto& account : accounts) {
    if (account.PasswordHash.empty()) continue;
    if (account.UserName == userName) {
      return check(password, account.PasswordHash) ? Verdict::kMatch : Verdict::kWrongPassword;
    }
    if (decoy == nullptr) decoy = &account;
  }
  // An unknown name costs the same hash work as a known one, so the time of
  // the answer does not tell which names exist.
  if (decoy != nullptr) (void)check(password, decoy->PasswordHash);
  return Verdict::kUnknownUser;
}

bool VerifyAgainst(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
                   const std::string& password, HashCheck check) {
  return Verify(accounts, userName, password, check) == Verdict::kMatch;
}

namespace {
// Replaced whole by SetAccounts (at start and on a reload); a login reads it
// once and checks against that list to its end.
platform::Snapshot<std::vector<config::AuthAccount>> platform_accounts;
}  // namespace

void SetAccounts(std::vector<config::AuthAccount> accounts) {
  platform_accounts.Set(std::move(accounts));
}

bool VerifyCredentials(const std::string& userName, const std::string& password) {
  return VerifyAgainst(*platform_accounts.Load(), userName, password);
}

namespace {

// Why a login was refused before any password check.
enum class Refusal { kUnreadableBody, kMissingField, kNulByte };

// The login series of the default registry, all made at first use so that
// each shows (as 0) from the first scrape.
class LoginMetrics {
 public:
  static LoginMetrics& Get() {
    static LoginMetrics metrics;
    return metrics;
  }
  void Count(LoginResult result) { results_[static_cast<int>(result)]->Inc(); }
  // A refused login: its result "refused", and its cause in the breakdown.
  void Count(Refusal refusal) {
    refusals_[static_cast<int>(refusal)]->Inc();
    Count(LoginResult::kRefused);
  }

 private:
  LoginMetrics() {
    auto& logins = metrics::Default().AddCounter(
        "zandrel_logins_total",
        "Logins by outcome: success, wrong_password, unknown_user, refused (unreadable body, "
        "missing field, NUL in a credential) or throttled.",
        {"result"});
    const char* results[] = {"success", "wrong_password", "unknown_user", "refused", "throttled"};
    for (int i = 0; i < 5; ++i) results_[i] = &logins.With({results[i]});
    auto& refusals = metrics::Default().AddCounter(
        "zandrel_login_refusals_total",
        "Logins counted as refused in zandrel_logins_total, by cause (a throttled login is "
        "counted there as throttled, not here).",
        {"cause"});
    const char* causes[] = {"unreadable_body", "missing_field", "nul_byte"};
    for (int i = 0; i < 3; ++i) refusals_[i] = &refusals.With({causes[i]});
  }
  metrics::Counter* results_[5];   // by LoginResult
  metrics::Counter* refusals_[3];  // by Refusal
};

}  // namespace

LoginResult CheckLogin(security::LoginThrottle& throttle,
                       const std::vector<config::AuthAccount>& accounts, const std::string& address,
                       const std::string& userName, const std::string& password, HashCheck check) {
  LoginMetrics& metrics = LoginMetrics::Get();
  const security::LoginThrottle::Admission admission = throttle.Admit(address);
  if (!admission.allowed) {
    if (admission.first_refusal) {
      log::PrintLine("login throttled: " + log::Printable(address) + " after " +
                     std::to_string(admission.failures) + " failures");
    }
    metrics.Count(LoginResult::kThrottled);
    return LoginResult::kThrottled;
  }
  switch (Verify(accounts, userName, password, check)) {
    case Verdict::kMatch:
      throttle.Succeeded(address);
      metrics.Count(LoginResult::kSuccess);
      return LoginResult::kSuccess;
    case Verdict::kWrongPassword:
      throttle.Failed(address);
      metrics.Count(LoginResult::kWrongPassword);
      return LoginResult::kWrongPassword;
    case Verdict::kUnknownUser:
      throttle.Failed(address);
      metrics.Count(LoginResult::kUnknownUser);
      return LoginResult::kUnknownUser;
    case Verdict::kRefused:
      break;
  }
  // A NUL in a credential costs no hash but is a wrong guess all the same.
  throttle.Failed(address);
  metrics.Count(Refusal::kNulByte);
  return LoginResult::kRefused;
}

namespace {
// One per Credential, in its order; set by InitThrottle, or on first use.
std::unique_ptr<security::LoginThrottle> throttles[2];
}  // namespace

void InitThrottle(const security::LoginThrottle::Settings& settings) {
  for (auto& throttle : throttles) throttle = std::make_unique<security::LoginThrottle>(settings);
}

void SetThrottleLimits(const security::LoginThrottle::Settings& settings) {
  for (Credential kind : {Credential::kPlatformLogin, Credential::kScimBearer}) {
    Throttle(kind).SetLimits(settings.failures, settings.period);
  }
}

security::LoginThrottle& Throttle(Credential kind) {
  static std::once_flag made;
  std::call_once(made, [] {
    if (!throttles[0]) InitThrottle(security::LoginThrottle::Settings{});
  });
  return *throttles[static_cast<int>(kind)];
}

BlockingThreads& HashThreads() {
  static BlockingThreads threads(kHashThreads);
  return threads;
}

Task<void> Authentication(http::ResponseWriter& w, http::Request& r) {
  const std::string empty_reply = json::Write(TokenReturn{});
  LoginInfo info;
  if (!ReadBody(r, info)) {
    LoginMetrics::Get().Count(Refusal::kUnreadableBody);
    w.Write(empty_reply);
    co_return;
  }
  if (!info.UserName || !info.Value) {
    LoginMetrics::Get().Count(Refusal::kMissingField);
    w.Write(empty_reply);
    co_return;
  }
  log::PrintLine("accid: " + log::Printable(*info.UserName));
  log::PrintLine("password:");
  const std::string address = http::ClientAddress(r.remote);
  // A throttled login gets the reply of a wrong password. The hash takes
  // milliseconds by design: it runs on threads of its own, never on the I/O thread.
  const auto accounts = platform_accounts.Load();  // this login's list, whatever a reload sets
  const LoginResult result = co_await HashThreads().Run([&] {
    return CheckLogin(Throttle(Credential::kPlatformLogin), *accounts, address, *info.UserName,
                      *info.Value);
  });
  if (result != LoginResult::kSuccess) {
    w.Write(empty_reply);
    co_return;
  }
  const std::string token = security::GenRandToken();
  // A token that could not be stored works nowhere: the login gets the empty
  // reply, as a refused one does. The credentials were right, so the login
  // is audited all the same.
  if (!co_await security::AddToken(token)) {
    w.Write(empty_reply);
    co_await store::audit::Log(*info.UserName, address, "Login", "");
    co_return;
  }
  const std::string body = json::Write(TokenReturn{token});
  log::PrintLine("ret--》");
  w.Header().Set("Content-Type", http::kJsonContentType);
  w.Write(body);
  co_await store::audit::Log(*info.UserName, address, "Login", "");
}

}  // namespace zandrel::function
