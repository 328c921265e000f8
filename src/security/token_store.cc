#include "security/token_store.h"

#include <algorithm>
#include <cstdlib>

#include "log/console.h"
#include "platform/crypto.h"
#include "store/db.h"

namespace zandrel::security {
namespace {

// ---- The token table (db/token.sql). Times are the database's own (now(6)),
// so agents whose clocks differ agree on what is live.
constexpr const char* kInsertToken =
    "insert into zandrel_token(token_hash,issued_at,expires_at) "
    "values (?,now(6),now(6) + interval ? second)";
// The newest row beyond the cap: it and every older row go.
constexpr const char* kCutoffRow =
    "select issued_at,token_hash from zandrel_token "
    "order by issued_at desc,token_hash desc limit 1 offset ?";
constexpr const char* kDropOldest =
    "delete from zandrel_token where issued_at<? or (issued_at=? and token_hash<=?) "
    "order by issued_at,token_hash limit 1000";
constexpr const char* kDropExpired =
    "delete from zandrel_token where expires_at<=now(6) order by expires_at limit 1000";
// Microseconds the token has left, when it is live.
constexpr const char* kLookupToken =
    "select timestampdiff(microsecond,now(6),expires_at) from zandrel_token "
    "where token_hash=? and expires_at>now(6)";
constexpr const char* kCountLive = "select count(*) from zandrel_token where expires_at>now(6)";

}  // namespace

TokenCache::TokenCache(std::chrono::milliseconds max_age, std::size_t capacity, Clock clock)
    : max_age_(max_age), capacity_(capacity), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void TokenCache::DropOld(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    const auto& [token, added] = order_.front();
    auto it = entries_.find(token);
    const bool current = it != entries_.end() && it->second.added == added;
    if (current && entries_.size() <= capacity_ && it->second.until > now) break;
    if (current) entries_.erase(it);
    order_.pop_front();
  }
  // Renewals leave stale elements behind: keep the queue within twice the cap.
  while (order_.size() > 2 * capacity_ + 1) {
    auto it = entries_.find(order_.front().first);
    if (it != entries_.end() && it->second.added == order_.front().second) entries_.erase(it);
    order_.pop_front();
  }
}

void TokenCache::Put(const std::string& token, std::chrono::milliseconds ttl) {
  if (ttl.count() <= 0 || capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  entries_[token] = Entry{now, now + std::min(ttl, max_age_)};
  order_.emplace_back(token, now);
  DropOld(now);
}

bool TokenCache::Contains(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token);
  return it != entries_.end() && it->second.until > clock_();
}

std::size_t TokenCache::Size() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  DropOld(now);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                [&](auto& e) { return e.second.until > now; }));
}

std::string TokenDigest(std::string_view token) { return crypto::Sha256Hex(token); }

TokenTable::TokenTable(std::chrono::seconds lifetime, std::int64_t max_tokens)
    : lifetime_(lifetime), max_tokens_(max_tokens) {}

Task<TokenTable::Lookup> TokenTable::LookUp(const std::string& token) {
  auto pool = co_await store::LocalPool();
  if (!pool) co_return Lookup::kFailed;
  auto row = co_await (*pool)->QueryRow(kLookupToken, TokenDigest(token));
  if (!row) {
    if (row.Err().IsNoRows()) co_return Lookup::kUnknown;
    log::PrintLine("token lookup failed: " + row.Err().Text());
    co_return Lookup::kFailed;
  }
  std::int64_t left_us = 0;
  if (const mysql::Value& v = row->At(0); v) left_us = std::strtoll(v->c_str(), nullptr, 10);
  confirmed_.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::microseconds(left_us)));
  co_return Lookup::kLive;
}

Task<bool> TokenTable::Add(const std::string& token) {
  auto pool = co_await store::LocalPool();
  if (!pool) {
    log::PrintLine("token not stored: " + pool.Err().Text());
    co_return false;
  }
  auto inserted = co_await (*pool)->Exec(kInsertToken, TokenDigest(token),
                                         static_cast<std::int64_t>(lifetime_.count()));
  if (!inserted) {
    log::PrintLine("token not stored: " + inserted.Err().Text());
    co_return false;
  }
  confirmed_.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_));
  co_await Prune(**pool);
  co_await Recount(**pool);
  co_return true;
}

// Failures are printed and otherwise ignored: the new token is stored
// already, and the next login prunes again.
Task<void> TokenTable::Prune(mysql::AsyncPool& pool) {
  auto cutoff = co_await pool.Query(kCutoffRow, max_tokens_);
  if (!cutoff) {
    log::PrintLine("token prune failed: " + cutoff.Err().Text());
  } else if (!cutoff->rows.empty()) {
    const mysql::Row& row = cutoff->rows.front();
    const std::string at = row.At(0).value_or(""), hash = row.At(1).value_or("");
    if (auto dropped = co_await pool.Exec(kDropOldest, at, at, hash); !dropped) {
      log::PrintLine("token prune failed: " + dropped.Err().Text());
    }
  }
  if (auto dropped = co_await pool.Exec(kDropExpired); !dropped) {
    log::PrintLine("token prune failed: " + dropped.Err().Text());
  }
}

Task<void> TokenTable::Recount(mysql::AsyncPool& pool) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto last = std::chrono::steady_clock::duration(counted_at_.load());
  if (counted_at_.load() != 0 && now - last < kTokenCacheAge) co_return;
  counted_at_.store(now.count());
  auto rows = co_await pool.Query(kCountLive);
  if (!rows) co_return;
  if (auto count = mysql::MapInt(*rows); count && *count >= 0) {
    live_.store(static_cast<std::size_t>(*count));
  }
}

}  // namespace zandrel::security
