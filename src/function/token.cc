#include "function/token.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "config/config.h"
#include "function/db.h"
#include "function/login.h"
#include "log/console.h"
#include "platform/json/codec.h"
#include "services/replies.h"

namespace zandrel::function {
namespace {

constexpr std::string_view kLetters = "abcdef0123456789";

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

constexpr const char* kRefusedText = "The access token is missing, unknown or expired";

// The database store: the table and this agent's short cache of its positive
// answers. The count of live rows is refreshed by logins, at most every
// kTokenCacheAge, for LiveTokens.
struct SharedTokens {
  SharedTokens(std::chrono::seconds lifetime, std::int64_t max_tokens)
      : lifetime(lifetime), max_tokens(max_tokens) {}

  std::chrono::seconds lifetime;
  std::int64_t max_tokens;
  TokenCache confirmed{kTokenCacheAge, kTokenCacheCapacity};
  std::atomic<std::size_t> live{0};
  std::atomic<std::chrono::steady_clock::rep> counted_at{0};
};

// The process's token source and store (exactly one of `issued` and `shared`),
// made once during start-up (before the listener accepts requests) and only
// used afterwards.
RandomSource src;
std::unique_ptr<TokenSet> issued;
std::unique_ptr<SharedTokens> shared;

enum class Lookup { kLive, kUnknown, kFailed };

// Asks the table whether `token` is live; a live token is cached for the time
// it has left, at most kTokenCacheAge.
Lookup LookUp(SharedTokens& store, const std::string& token) {
  auto pool = ReadyPool();
  if (!pool) return Lookup::kFailed;
  auto row = (*pool)->QueryRow(kLookupToken, TokenDigest(token));
  if (!row) {
    if (row.Err().IsNoRows()) return Lookup::kUnknown;
    log::PrintLine("token lookup failed: " + row.Err().Text());
    return Lookup::kFailed;
  }
  std::int64_t left_us = 0;
  if (const mysql::Value& v = row->At(0); v) left_us = std::strtoll(v->c_str(), nullptr, 10);
  store.confirmed.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::microseconds(left_us)));
  return Lookup::kLive;
}

// Keeps the table within the cap and free of expired rows. Failures are
// printed and otherwise ignored: the new token is stored already, and the
// next login prunes again.
void Prune(mysql::Pool& pool, const SharedTokens& store) {
  auto cutoff = pool.Query(kCutoffRow, store.max_tokens);
  if (!cutoff) {
    log::PrintLine("token prune failed: " + cutoff.Err().Text());
  } else if (!cutoff->rows.empty()) {
    const mysql::Row& row = cutoff->rows.front();
    const std::string at = row.At(0).value_or(""), hash = row.At(1).value_or("");
    if (auto dropped = pool.Exec(kDropOldest, at, at, hash); !dropped) {
      log::PrintLine("token prune failed: " + dropped.Err().Text());
    }
  }
  if (auto dropped = pool.Exec(kDropExpired); !dropped) {
    log::PrintLine("token prune failed: " + dropped.Err().Text());
  }
}

// Refreshes the count of live rows when the last one is kTokenCacheAge old.
void Recount(mysql::Pool& pool, SharedTokens& store) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto last = std::chrono::steady_clock::duration(store.counted_at.load());
  if (store.counted_at.load() != 0 && now - last < kTokenCacheAge) return;
  store.counted_at.store(now.count());
  auto rows = pool.Query(kCountLive);
  if (!rows) return;
  if (auto count = mysql::MapInt(*rows); count && *count >= 0) {
    store.live.store(static_cast<std::size_t>(*count));
  }
}

bool StoreShared(SharedTokens& store, const std::string& token) {
  auto pool = ReadyPool();
  if (!pool) {
    log::PrintLine("token not stored: " + pool.Err().Text());
    return false;
  }
  auto inserted = (*pool)->Exec(kInsertToken, TokenDigest(token),
                                static_cast<std::int64_t>(store.lifetime.count()));
  if (!inserted) {
    log::PrintLine("token not stored: " + inserted.Err().Text());
    return false;
  }
  store.confirmed.Put(token, std::chrono::duration_cast<std::chrono::milliseconds>(store.lifetime));
  Prune(**pool, store);
  Recount(**pool, store);
  return true;
}

void RefuseToken(http::ResponseWriter& w) {
  services::ResponseWithJson(w, 401, services::MakeError(kRefusedText));
}

}  // namespace

std::int64_t RandomSource::Int63() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: never issue a guessable token
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
}

std::string RandStringBytes(int n, RandomSource& source) {
  std::string b(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::int64_t cache = source.Int63();
  int remain = 10;  // 6-bit chunks left in cache
  for (int i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = source.Int63();
      remain = 10;
    }
    if (auto idx = static_cast<std::size_t>(cache & 63); idx < kLetters.size()) {
      b[static_cast<std::size_t>(i)] = kLetters[idx];
      --i;
    }
    cache >>= 6;
    --remain;
  }
  return b;
}

std::string RandStringBytes(int n) { return RandStringBytes(n, src); }

std::string GenRandToken() {
  return RandStringBytes(8) + "-" + RandStringBytes(4) + "-" + RandStringBytes(4) + "-" +
         RandStringBytes(4) + "-" + RandStringBytes(12);
}

TokenSet::TokenSet(std::chrono::seconds lifetime, std::size_t max_tokens, Clock clock)
    : lifetime_(lifetime), max_tokens_(max_tokens), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void TokenSet::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!order_.empty()) {
    auto it = expiry_.find(order_.front());
    if (it != expiry_.end() && it->second > now) break;
    if (it != expiry_.end()) expiry_.erase(it);
    order_.pop_front();
  }
}

void TokenSet::Add(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  DropExpired(now);
  while (!order_.empty() && order_.size() >= max_tokens_) {
    expiry_.erase(order_.front());
    order_.pop_front();
  }
  if (expiry_.emplace(token, now + lifetime_).second) order_.push_back(token);
}

bool TokenSet::Contains(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = expiry_.find(token);
  return it != expiry_.end() && it->second > clock_();
}

std::size_t TokenSet::Size() {
  std::lock_guard lock(mutex_);
  DropExpired(clock_());
  return order_.size();
}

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

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // no SHA-256 in libcrypto: nothing could be stored or checked
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool WellFormedToken(std::string_view token) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < std::size(kGroups); ++g) {
    if (g > 0) {
      if (at >= token.size() || token[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= token.size() || kLetters.find(token[at]) == std::string_view::npos) return false;
    }
  }
  return at == token.size();
}

void InitTokens(std::int64_t lifetime_seconds, std::int64_t max_tokens) {
  const auto lifetime = std::chrono::seconds(lifetime_seconds > 0 ? lifetime_seconds : 3600);
  const std::int64_t cap = max_tokens > 0 ? max_tokens : 10000;
  issued.reset();
  shared.reset();
  if (config::Get().Auth.SharedTokens()) {
    shared = std::make_unique<SharedTokens>(lifetime, cap);
  } else {
    issued = std::make_unique<TokenSet>(lifetime, static_cast<std::size_t>(cap));
  }
}

bool AddToken(const std::string& token) {
  if (issued) {
    issued->Add(token);
    return true;
  }
  return shared && StoreShared(*shared, token);
}

bool CheckToken(const std::string& token) {
  if (issued) return issued->Contains(token);
  if (!shared || !WellFormedToken(token)) return false;
  return shared->confirmed.Contains(token) || LookUp(*shared, token) == Lookup::kLive;
}

std::size_t LiveTokens() {
  if (issued) return issued->Size();
  return shared ? shared->live.load() : 0;
}

http::Handler TokenCheckMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const std::string token(r.header.Get("AccessToken"));
    // The database store admits a well-formed token it has not confirmed
    // yet: RequireToken asks the database on the worker.
    if (shared ? WellFormedToken(token) : CheckToken(token)) {
      next(w, r);
      return;
    }
    RefuseToken(w);
  };
}

http::Handler RequireToken(http::Handler handler) {
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    if (shared) {
      const std::string token(r.header.Get("AccessToken"));
      if (!shared->confirmed.Contains(token)) {
        switch (WellFormedToken(token) ? LookUp(*shared, token) : Lookup::kUnknown) {
          case Lookup::kLive:
            break;
          case Lookup::kUnknown:
            RefuseToken(w);
            return;
          case Lookup::kFailed:
            services::ResponseWithJson(w, 503,
                                       services::MakeError("The access token cannot be checked"));
            return;
        }
      }
    }
    handler(w, r);
  };
}

}  // namespace zandrel::function
