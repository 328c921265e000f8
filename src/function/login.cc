#include "function/login.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "function/audit.h"
#include "function/body.h"
#include "function/token.h"
#include "log/console.h"
#include "platform/json/codec.h"

namespace zandrel::function {

bool HashMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // large; crypt_r keeps no state in it
  const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') return false;  // unusable or unknown hash form
  const std::string_view got(hashed);
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

bool VerifyAgainst(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
                   const std::string& password, HashCheck check) {
  // crypt(3) reads C strings: a NUL would cut the password (or name) short,
  // so text after it would be ignored. Such a pair is never valid.
  if (userName.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    return false;
  }
  const config::AuthAccount* decoy = nullptr;
  for (const auto& account : accounts) {
    if (account.PasswordHash.empty()) continue;
    if (account.UserName == userName) return check(password, account.PasswordHash);
    if (decoy == nullptr) decoy = &account;
  }
  // An unknown name costs the same hash work as a known one, so the time of
  // the answer does not tell which names exist.
  if (decoy != nullptr) (void)check(password, decoy->PasswordHash);
  return false;
}

bool VerifyCredentials(const std::string& userName, const std::string& password) {
  return VerifyAgainst(config::Get().Auth.Accounts, userName, password);
}

void Authentication(http::ResponseWriter& w, http::Request& r) {
  const std::string empty_reply = json::Write(TokenReturn{});
  LoginInfo info;
  if (!ReadBody(r, info)) {
    w.Write(empty_reply);
    return;
  }
  if (!info.UserName || !info.Value) {
    w.Write(empty_reply);
    return;
  }
  log::PrintLine("accid: " + log::Printable(*info.UserName));
  log::PrintLine("password:");
  if (!VerifyCredentials(*info.UserName, *info.Value)) {
    w.Write(empty_reply);
    return;
  }
  const std::string token = GenRandToken();
  AddToken(token);
  const std::string body = json::Write(TokenReturn{token});
  log::PrintLine("ret--》");
  w.Header().Set("Content-Type", "application/json;charset=UTF-8");
  w.Write(body);
  Log(*info.UserName, http::ClientAddress(r.remote), "Login", "");
}

}  // namespace zandrel::function
