#pragma once
// The database token store (auth.tokenStore "database"): the table
// `zandrel_token` (db/token.sql), shared by every agent on the same database,
// holding each token's SHA-256 (TokenDigest), never the token. Rows live
// until `expires_at`, judged by the database's clock, and at most max_tokens
// are kept, the oldest removed after each insert. The statements are
// store/tokens.h's. This agent keeps its positive answers for a short time
// (an ExpiringSet), so a token it confirmed within kTokenCacheAge is admitted
// without a statement.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/task.h"
#include "security/expiring_set.h"

namespace zandrel::mysql {
class AsyncPool;
}

namespace zandrel::security {

// How long, at most, a confirmed token is admitted without asking the
// database again, and how many such answers are held.
inline constexpr std::chrono::milliseconds kTokenCacheAge = std::chrono::seconds(5);
inline constexpr std::size_t kTokenCacheCapacity = 4096;

// The lowercase hexadecimal SHA-256 of `token` (64 characters): what the
// token table holds in place of the token.
std::string TokenDigest(std::string_view token);

// The token table, reached through the agent's pool (store::LocalPool), and
// this agent's cache of its positive answers. Safe from any thread; Add and
// LookUp run statements on the calling coroutine's I/O thread.
class TokenTable {
 public:
  // Each token stays live for `lifetime`; at most `max_tokens` rows are kept.
  TokenTable(std::chrono::seconds lifetime, std::int64_t max_tokens);

  // Stores the digest of a token issued now. False, after printing
  // "token not stored: <error>", when there is no pool or the insert failed.
  // After a stored token the table is cut to max_tokens rows and rid of
  // expired ones (a failure there prints "token prune failed: <error>" and
  // is otherwise ignored: the next login prunes again), and the count of
  // live rows is refreshed when it is kTokenCacheAge old.
  Task<bool> Add(const std::string& token);

  enum class Lookup { kLive, kUnknown, kFailed };
  // Asks the table whether `token` is live; a live token is cached for the
  // time it has left, at most kTokenCacheAge. kFailed when there is no pool
  // or the statement failed (printing "token lookup failed: <error>").
  Task<Lookup> LookUp(const std::string& token);

  // True when this agent confirmed `token` within kTokenCacheAge; never
  // waits for the database.
  bool Confirmed(const std::string& token) { return confirmed_.Contains(token); }

  // The count of unexpired rows as last read by this agent.
  std::size_t Live() const { return live_.load(); }

  // For the tokens stored from now on (a reload); the rows stored keep their
  // expiry.
  void SetLimits(std::chrono::seconds lifetime, std::int64_t max_tokens) {
    lifetime_ = lifetime;
    max_tokens_ = max_tokens;
  }

 private:
  Task<void> Prune(mysql::AsyncPool& pool);
  Task<void> Recount(mysql::AsyncPool& pool);

  std::atomic<std::chrono::seconds> lifetime_;
  std::atomic<std::int64_t> max_tokens_;
  // Positive answers, so that a request whose token was confirmed recently is
  // admitted on its header.
  ExpiringSet confirmed_{kTokenCacheAge, kTokenCacheCapacity};
  std::atomic<std::size_t> live_{0};
  std::atomic<std::chrono::steady_clock::rep> counted_at_{0};
};

}  // namespace zandrel::security
