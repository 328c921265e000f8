#pragma once
// Every setting a part of the agent takes, with its default applied and its
// bounds kept, made once from the values of the settings file. A number the
// file leaves out, or sets to zero or less, takes the default of the part
// that uses it (the member initialisers of ServerOptions, mysql::Limits,
// LoginThrottle::Settings and TokenLimits): defaults are written there only.
#include <chrono>
#include <string>

#include "config/config.h"
#include "function/scim.h"
#include "platform/http/server.h"
#include "platform/mysql/pool.h"
#include "security/throttle.h"
#include "security/token.h"

namespace zandrel::app {

// The sessions' row lock wait when the file sets none.
inline constexpr std::chrono::seconds kDefaultLockWait{20};

struct Settings {
  http::ServerOptions api;  // the API listener: sizes, time limits, connections, posts at once
  mysql::Settings database;
  mysql::Limits pool;  // the database's time limits and the sessions' lock wait
  security::LoginThrottle::Settings throttle;
  security::TokenLimits tokens;
  // The base of the SCIM service's locations: scim.baseUrl without its
  // trailing "/", or empty (made from each request's Host).
  std::string scim_base_url;
  // Where a SCIM user's `active` is kept: scim.active, each value the file
  // leaves empty taking its default (not yet checked: CheckActiveColumn).
  function::scim_service::ActiveColumn scim_active;
};

// The settings of `file`. The lock wait is kept at least one second below the
// read limit in force (and at least 1 s), so a long wait ends as the server's
// refusal, never as a lost connection.
Settings Sanitize(const config::YamlConfig& file);

}  // namespace zandrel::app
