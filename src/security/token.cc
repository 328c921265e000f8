/*
 * Tokens are drawn here, kept in one of two stores, and checked in two stages around a route. With
 * the in-process set, the header check decides alone and RequireToken passes straight through to
 * the handler. With the shared table, the header check looks only at the token's form, so a route
 * relies on RequireToken to confirm the token before its handler runs. InitTokens has to run
 * before tokens are added or checked, since the store pointers are read without a lock.
 */
#include "security/token.h"

#include <cstring>
#include <memory>

#include "platform/crypto.h"
#include "security/token_store.h"
#include "services/replies.h"

namespace zandrel::security {
namespace {

constexpr std::string_view kLetters = "abcdef0123456789";

constexpr const char* kRefusedText = "The access token is missing, unknown or expired";

// The process's token source and store (exactly one of `issued` and `shared`),
// made once during start-up (before the listener accepts requests) and only
// used afterwards.
RandomSource src;
std::unique_ptr<TokenSet> issued;
std::unique_ptr<TokenTable> shared;

void RefuseToken(http::ResponseWriter& w) {
  services::ResponseWithJson(w, 401, services::MakeError(kRefusedText));
}

}  // namespace

std::int64_t RandomSource::Int63() {
  unsigned char bytes[sizeof(std::uint64_t)];
  crypto::RandomBytes(bytes);
  std::uint64_t v = 0;
  std::memcpy(&v, bytes, sizeof v);
  // Clearing the top bit keeps the result non-negative after the cast and leaves 63 random bits,
  // enough for the ten 6-bit chunks RandStringBytes takes from each draw.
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
    // A chunk ranges from 0 to 63, but only 0 to 15 select a letter: 10 gives '4', while 16 is
    // discarded and the same position tries the next chunk. Wrapping larger values is unnecessary,
    // and discarding them keeps the letters equally likely.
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
  // Rejects anything after the last group: only 36 characters pass, 32 from the alphabet and 4
  // hyphens.
  return at == token.size();
}

void InitTokens(const TokenLimits& limits) {
  // Clearing both first leaves exactly one store set, even if this runs again with the other
  // choice.
  issued.reset();
  shared.reset();
  if (limits.shared) {
    shared =
        std::make_unique<TokenTable>(limits.lifetime, static_cast<std::int64_t>(limits.max_tokens));
  } else {
    issued = std::make_unique<TokenSet>(limits.lifetime, limits.max_tokens);
  }
}

void SetTokenLimits(const TokenLimits& limits) {
  if (issued) issued->SetLimits(limits.lifetime, limits.max_tokens);
  if (shared) shared->SetLimits(limits.lifetime, static_cast<std::int64_t>(limits.max_tokens));
}

Task<bool> AddToken(const std::string& token) {
  if (issued) {
    issued->Add(token);
    co_return true;
  }
  if (!shared) co_return false;
  co_return co_await shared->Add(token);
}

bool CheckToken(const std::string& token) {
  if (issued) return issued->Contains(token);
  return shared && shared->Confirmed(token);
}

std::size_t LiveTokens() {
  if (issued) return issued->Size();
  return shared ? shared->Live() : 0;
}

http::Handler TokenCheckMiddleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // An absent or malformed token fails in either mode, so `next` is not called for it.
    const std::string token(r.header.Get("AccessToken"));
    // The database store admits a well-formed token it has not confirmed
    // yet: RequireToken asks the database in the request's coroutine, before
    // the handler runs.
    if (shared ? WellFormedToken(token) : CheckToken(token)) {
      next(w, r);
      return;
    }
    RefuseToken(w);
  };
}

http::AsyncHandler RequireToken(http::AsyncHandler handler) {
  // `shared` is read for each request, so a route may be wrapped before InitTokens has run. The
  // coroutine reads `handler` from the closure, which must therefore outlive the request.
  return [handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    if (shared) {
      const std::string token(r.header.Get("AccessToken"));
      if (!shared->Confirmed(token)) {
        using Lookup = TokenTable::Lookup;
        Lookup found = Lookup::kUnknown;
        // Malformed text keeps kUnknown and gets the 401 without costing a statement.
        if (WellFormedToken(token)) found = co_await shared->LookUp(token);
        switch (found) {
          case Lookup::kLive:
            break;
          case Lookup::kUnknown:
            RefuseToken(w);
            co_return;
          case Lookup::kFailed:
            services::ResponseWithJson(w, 503,
                                       services::MakeError("The access token cannot be checked"));
            co_return;
        }
      }
    }
    co_await handler(w, r);
  };
}

}  // namespace zandrel::security
