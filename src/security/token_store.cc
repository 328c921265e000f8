/*
 * Issued tokens are written to the database as digests, and tokens known to be good are remembered
 * in a local expiring set. Add fills that set after a successful insert and LookUp after a
 * positive answer, so Confirmed can answer without suspending. Unknown tokens and failures are not
 * remembered, so the next request asks the database again.
 */
#include "security/token_store.h"

#include "log/console.h"
#include "platform/crypto.h"
#include "store/db.h"
#include "store/tokens.h"

namespace zandrel::security {

std::string TokenDigest(std::string_view token) { return crypto::Sha256Hex(token); }

TokenTable::TokenTable(std::chrono::seconds lifetime, std::int64_t max_tokens)
    : lifetime_(lifetime), max_tokens_(max_tokens) {}

Task<TokenTable::Lookup> TokenTable::LookUp(const std::string& token) {
  auto pool = co_await store::LocalPool();
  if (!pool) co_return Lookup::kFailed;
  auto left_us = co_await store::tokens::MicrosecondsLeft(**pool, TokenDigest(token));
  if (!left_us) {
    // No row is an answer about the token, whereas other errors say nothing about it; RequireToken
    // turns the first into 401 and the second into 503.
    if (left_us.Err().IsNoRows()) co_return Lookup::kUnknown;
    log::PrintLine("token lookup failed: " + left_us.Err().Text());
    co_return Lookup::kFailed;
  }
  // The cast rounds down: 1500 microseconds become 1 ms, and 800 become 0, which Put ignores,
  // though this request still gets kLive.
  confirmed_.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::microseconds(*left_us)));
  co_return Lookup::kLive;
}

Task<bool> TokenTable::Add(const std::string& token) {
  auto pool = co_await store::LocalPool();
  if (!pool) {
    log::PrintLine("token not stored: " + pool.Err().Text());
    co_return false;
  }
  // Read once so that the row and the cached answer use the same lifetime if SetLimits runs during
  // the insert.
  const std::chrono::seconds lifetime = lifetime_;
  auto inserted = co_await store::tokens::Insert(**pool, TokenDigest(token), lifetime);
  if (!inserted) {
    log::PrintLine("token not stored: " + inserted.Err().Text());
    co_return false;
  }
  confirmed_.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime));
  co_await Prune(**pool);
  co_await Recount(**pool);
  co_return true;
}

// Failures are printed and otherwise ignored: the new token is stored
// already, and the next login prunes again.
Task<void> TokenTable::Prune(mysql::AsyncPool& pool) {
  if (auto dropped = co_await store::tokens::DropBeyond(pool, max_tokens_.load()); !dropped) {
    log::PrintLine("token prune failed: " + dropped.Err().Text());
  }
  if (auto dropped = co_await store::tokens::DropExpired(pool); !dropped) {
    log::PrintLine("token prune failed: " + dropped.Err().Text());
  }
}

Task<void> TokenTable::Recount(mysql::AsyncPool& pool) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto last = std::chrono::steady_clock::duration(counted_at_.load());
  if (counted_at_.load() != 0 && now - last < kTokenCacheAge) co_return;
  // Stored before the query suspends, so that logins arriving meanwhile return early. A failed
  // count keeps the previous live_ value until a later login retries.
  counted_at_.store(now.count());
  if (auto count = co_await store::tokens::CountLive(pool); count && *count >= 0) {
    live_.store(static_cast<std::size_t>(*count));
  }
}

}  // namespace zandrel::security
