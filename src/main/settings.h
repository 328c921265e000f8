#pragma once
// Every setting a part of the agent takes, with its default applied and its
// bounds kept, made once from the values of the settings file. A number the
// file leaves out, or sets to zero or less, takes the default of the part
// that uses it (the member initialisers of ServerOptions, mysql::Limits,
// LoginThrottle::Settings and TokenLimits): defaults are written there only.
// The parts get their values from here during start-up (main.cc); none of
// them reads the settings file itself.
#include <string>
#include <vector>

#include "config/config.h"
#include "function/credential_post.h"
#include "platform/http/server.h"
#include "platform/mysql/types.h"
#include "scim/routes.h"
#include "security/throttle.h"
#include "security/token.h"

namespace zandrel::app {

// The SCIM service's settings.
struct ScimSettings {
  // The accepted bearer tokens' digests; empty: the service is not routed.
  std::vector<std::string> bearer_tokens;
  // The base of the service's locations: scim.baseUrl without its trailing
  // "/", or empty (made from each request's Host).
  std::string base_url;
  // Where a user's `active` is kept: scim.active, each value the file leaves
  // empty taking its default (not yet checked: CheckActiveColumn).
  scim::service::ActiveColumn active;
};

struct Settings {
  // The API listener: sizes, time limits, connections, posts at once, and
  // its I/O threads (never 0). Its TLS context is loaded from `tls` apart.
  http::ServerOptions api;
  // The listener's certificate and key files: both set, HTTPS only; neither,
  // plain HTTP (one alone is refused when they are loaded: LoadTls).
  config::TlsSection tls;
  mysql::Settings database;
  mysql::Limits pool;  // the database's time limits and the sessions' lock wait
  security::LoginThrottle::Settings throttle;
  security::TokenLimits tokens;
  // The platform accounts that may log in; empty: every login is refused.
  std::vector<config::AuthAccount> accounts;
  function::PostTarget to4a;  // the credential post of the check route
  ScimSettings scim;

  // True when the API listener speaks HTTPS.
  bool Https() const { return !tls.Cert.empty(); }
};

// The settings of `file`. The lock wait is kept at least one second below the
// read limit in force (and at least 1 s), so a long wait ends as the server's
// refusal, never as a lost connection.
Settings Sanitize(const config::YamlConfig& file);

}  // namespace zandrel::app
