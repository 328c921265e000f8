#include "function/login.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "function/audit.h"
#include "function/token.h"
#include "log/console.h"
#include "platform/json/codec.h"

namespace zandrel::function {

bool VerifyAgainst(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
                   const std::string& password) {
  for (const auto& account : accounts) {
    if (account.UserName != userName || account.PasswordHash.empty()) continue;
    auto data = std::make_unique<crypt_data>();  // large; crypt_r keeps no state in it
    const char* hashed = crypt_r(password.c_str(), account.PasswordHash.c_str(), data.get());
    if (hashed == nullptr || hashed[0] == '*') return false;  // unusable or unknown hash form
    const std::string_view got(hashed);
    return got.size() == account.PasswordHash.size() &&
           CRYPTO_memcmp(got.data(), account.PasswordHash.data(), got.size()) == 0;
  }
  return false;
}

bool VerifyCredentials(const std::string& userName, const std::string& password) {
  return VerifyAgainst(config::Get().Auth.Accounts, userName, password);
}

void Authentication(http::ResponseWriter& w, http::Request& r) {
  const std::string empty_reply = json::Write(TokenReturn{});
  LoginInfo info;
  if (std::string err; !json::Read(r.body, info, err)) {
    log::PrintLine("Unmarshal err, " + err);
    w.Write(empty_reply);
    return;
  }
  if (!info.UserName || !info.Value) {
    w.Write(empty_reply);
    return;
  }
  log::PrintLine("accid: " + *info.UserName);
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
