#pragma once
// Access tokens: the random source they are drawn from, the set of issued
// tokens, and the check in front of the account and role routes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/http/types.h"

namespace zandrel::function {

// Draws from the operating system's secure generator (getrandom); safe for
// concurrent draws without a lock.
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

// The issued tokens. Each stays valid for `lifetime`; at most `max_tokens`
// live tokens are held, the oldest dropped first. One lock, held for a
// single insert or lookup.
class TokenSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  TokenSet(std::chrono::seconds lifetime, std::size_t max_tokens, Clock clock = {});

  void Add(const std::string& token);
  // True when `token` is not empty, was added and has not expired.
  bool Contains(const std::string& token);
  std::size_t Size();

 private:
  void DropExpired(std::chrono::steady_clock::time_point now);  // lock held

  std::mutex mutex_;
  std::chrono::seconds lifetime_;
  std::size_t max_tokens_;
  Clock clock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> expiry_;
  std::deque<std::string> order_;  // oldest first; tokens share one lifetime
};

// Sets up the process's random source and issued-token set from the
// configured lifetime and cap; called once during start-up.
void InitTokens(std::int64_t lifetime_seconds, std::int64_t max_tokens);

// Remembers a token issued by the login.
void AddToken(const std::string& token);

// True exactly when `token` is a live token issued by the login.
bool CheckToken(const std::string& token);

// How many issued tokens are live now (0 before InitTokens).
std::size_t LiveTokens();

// Runs `next` only for requests whose "AccessToken" header passes
// CheckToken; refuses the others with 401 and a JSON error reply.
http::Handler TokenCheckMiddleware(http::Handler next);

}  // namespace zandrel::function
