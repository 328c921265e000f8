#pragma once
// Access tokens: how they are drawn, where issued tokens are kept, and the
// check in front of the account and role routes.
//
// Two stores (auth.tokenStore):
// - memory: the issued-token set of this process (TokenSet). The check runs
//   on the header, on the I/O thread.
// - database: the shared token table (TokenTable, token_store.h). The I/O
//   thread never waits for the database: on the header, a token this agent
//   confirmed within kTokenCacheAge is admitted, text that is not in the
//   token form is refused, and any other token is admitted provisionally;
//   RequireToken then looks it up, in the request's coroutine, before the
//   handler runs.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/types.h"
#include "security/expiring_set.h"

namespace zandrel::security {

// Draws from the operating system's secure generator; safe for concurrent
// draws without a lock.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly distributed number from 0 to 2^63 - 1.
  virtual std::int64_t Int63();
};

// `n` characters of "abcdef0123456789" drawn from `src`, filled from the last
// position to the first; always draws at least once, even for n = 0.
std::string RandStringBytes(int n, RandomSource& src);
std::string RandStringBytes(int n);

// A fresh token: groups of 8, 4, 4, 4 and 12 characters joined by "-".
std::string GenRandToken();

// True when `token` has the form of an issued token: groups of 8, 4, 4, 4 and
// 12 characters of "abcdef0123456789" joined by "-".
bool WellFormedToken(std::string_view token);

// The issued tokens: an ExpiringSet whose members all live `lifetime`. At
// most `max_tokens` live tokens are held, the oldest dropped first. Safe from
// any thread.
class TokenSet {
 public:
  using Clock = ExpiringSet::Clock;
  TokenSet(std::chrono::seconds lifetime, std::size_t max_tokens, Clock clock = {})
      : lifetime_(lifetime), tokens_(lifetime, max_tokens, std::move(clock)) {}

  void Add(const std::string& token) { tokens_.Put(token, lifetime_.load()); }
  // True when `token` is not empty, was added and has not expired.
  bool Contains(const std::string& token) { return tokens_.Contains(token); }
  std::size_t Size() { return tokens_.Size(); }
  // For the tokens added from now on; those issued keep their expiry.
  void SetLimits(std::chrono::seconds lifetime, std::size_t max_tokens) {
    tokens_.SetBounds(lifetime, max_tokens);
    lifetime_ = lifetime;
  }

 private:
  std::atomic<std::chrono::seconds> lifetime_;
  ExpiringSet tokens_;
};

// How tokens are kept: their lifetime, how many live at most, and where.
struct TokenLimits {
  std::chrono::seconds lifetime{3600};
  std::size_t max_tokens = 10000;
  bool shared = false;  // in the database table shared by every agent, else in this process
};

// Sets up the process's token store; called once during start-up.
void InitTokens(const TokenLimits& limits);
// New lifetime and cap for the tokens issued from now on (a reload); the
// store (limits.shared) stays as InitTokens made it, and issued tokens stay
// valid until their own expiry.
void SetTokenLimits(const TokenLimits& limits);

// Remembers a token issued by the login. False when it could not be stored
// (database store: the insert failed), in which case the token works nowhere
// and must not be handed out.
[[nodiscard]] Task<bool> AddToken(const std::string& token);

// Never waits. Memory store: true exactly when `token` is a live token issued
// by a login. Database store: true when this agent confirmed `token` within
// kTokenCacheAge (RequireToken asks the database about the others).
bool CheckToken(const std::string& token);

// Live tokens: the size of the in-memory set, or for the database store the
// count of unexpired rows as last read by this agent (refreshed by logins,
// at most every kTokenCacheAge). Never waits for the database.
std::size_t LiveTokens();

// Decides on the header: runs `next` for requests whose "AccessToken" header
// passes (memory store: CheckToken; database store: see the file comment)
// and refuses the others with 401 and a JSON error reply.
http::Handler TokenCheckMiddleware(http::Handler next);

// Wraps the handler of a route behind TokenCheckMiddleware. Database store:
// a token not confirmed within kTokenCacheAge is first looked up in the
// token table; an unknown or expired token gets the same 401 as on the
// header, and a token that cannot be looked up (database unreachable) gets
// 503; the handler runs only for a live token. Memory store: the handler
// itself.
http::AsyncHandler RequireToken(http::AsyncHandler handler);

}  // namespace zandrel::security
