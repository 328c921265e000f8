#pragma once
// Login with token issue, and the platform accounts that may log in.
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/http/types.h"
#include "platform/record.h"

namespace zandrel::function {

// Body of a login (and of the credential post).
struct LoginInfo {
  std::optional<std::string> UserName;
  std::optional<std::string> Value;  // the password
  static constexpr auto Fields() {
    return std::tuple{record::F("UserName", "userName", "", &LoginInfo::UserName),
                      record::F("Value", "value", "", &LoginInfo::Value, record::kSecret)};
  }
};

// Reply of a login; "{}" when no token was issued.
struct TokenReturn {
  std::string Token;
  static constexpr auto Fields() {
    return std::tuple{record::F("Token", "X-Subject-Token", "", &TokenReturn::Token,
                                record::kOmitEmpty | record::kSecret)};
  }
};

// True when `accounts` holds `userName` and `password` matches its crypt(3)
// hash (compared in constant time).
bool VerifyAgainst(const std::vector<config::AuthAccount>& accounts, const std::string& userName,
                   const std::string& password);

// VerifyAgainst the configured platform accounts.
bool VerifyCredentials(const std::string& userName, const std::string& password);

// POST "/v1/security/authentication/token".
void Authentication(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::function
