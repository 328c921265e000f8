#include "function/token.h"

#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "services/replies.h"

namespace zandrel::function {
namespace {

constexpr std::string_view kLetters = "abcdef0123456789";

// The process's token source and set, made once during start-up (before the
// listener accepts requests) and only used afterwards.
RandomSource src;
std::unique_ptr<TokenSet> issued;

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

void InitTokens(std::int64_t lifetime_seconds, std::int64_t max_tokens) {
  issued = std::make_unique<TokenSet>(
      std::chrono::seconds(lifetime_seconds > 0 ? lifetime_seconds : 3600),
      static_cast<std::size_t>(max_tokens > 0 ? max_tokens : 10000));
}

void AddToken(const std::string& token) {
  if (issued) issued->Add(token);
}

bool CheckToken(const std::string& token) { return issued && issued->Contains(token); }

std::size_t LiveTokens() { return issued ? issued->Size() : 0; }

http::Handler TokenCheckMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (CheckToken(std::string(r.header.Get("AccessToken")))) {
      next(w, r);
      return;
    }
    services::ResponseWithJson(
        w, 401, services::MakeError("The access token is missing, unknown or expired"));
  };
}

}  // namespace zandrel::function
