#include "main/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace zandrel::app {
namespace {

using std::chrono::seconds;

// Sets `field` to `convert(value)` when the file gave a value above zero.
template <class Field, class Convert>
void SetIfGiven(Field& field, std::int64_t value, Convert convert) {
  if (value > 0) field = convert(value);
}

constexpr auto kSeconds = [](std::int64_t v) { return seconds(v); };
constexpr auto kCount = [](std::int64_t v) { return static_cast<std::size_t>(v); };

}  // namespace

Settings Sanitize(const config::YamlConfig& file) {
  Settings s;

  const config::HttpSection& http = file.Http;
  http::ServerOptions& api = s.api;
  SetIfGiven(api.header_timeout, http.HeaderTimeout, kSeconds);
  SetIfGiven(api.body_timeout, http.BodyTimeout, kSeconds);
  SetIfGiven(api.body_deadline, http.BodyDeadline, kSeconds);
  SetIfGiven(api.idle_timeout, http.IdleTimeout, kSeconds);
  SetIfGiven(api.write_timeout, http.WriteTimeout, kSeconds);
  SetIfGiven(api.max_connections, http.MaxConnections, kCount);
  SetIfGiven(api.max_connections_per_address, http.MaxConnectionsPerAddress, kCount);
  SetIfGiven(api.threads, http.Threads, kCount);
  SetIfGiven(api.body_memory, http.BodyMemory,
             [](std::int64_t mib) { return static_cast<std::uint64_t>(mib) << 20; });
  SetIfGiven(api.outbound, file.To4a.MaxPosts, kCount);
  s.tls = http.Tls;

  const config::DbSection& db = file.Db;
  s.database = mysql::Settings{db.DbUser, db.DbPwd, db.DbIp, db.DbPort, db.DbName};
  SetIfGiven(s.pool.connect_timeout, db.ConnectTimeout, kSeconds);
  SetIfGiven(s.pool.read_timeout, db.ReadTimeout, kSeconds);
  SetIfGiven(s.pool.write_timeout, db.WriteTimeout, kSeconds);
  SetIfGiven(s.pool.lock_wait_timeout, db.LockWaitTimeout, kSeconds);
  s.pool.lock_wait_timeout =
      std::max(seconds(1), std::min(s.pool.lock_wait_timeout, s.pool.read_timeout - seconds(1)));

  SetIfGiven(s.throttle.failures, file.Auth.Throttle.Failures, [](std::int64_t v) { return v; });
  SetIfGiven(s.throttle.period, file.Auth.Throttle.Period, kSeconds);

  SetIfGiven(s.tokens.lifetime, file.Auth.TokenLifetime, kSeconds);
  SetIfGiven(s.tokens.max_tokens, file.Auth.MaxTokens, kCount);
  s.tokens.shared = file.Auth.SharedTokens();
  s.accounts = file.Auth.Accounts;

  const config::To4aSection& to4a = file.To4a;
  s.to4a = function::PostTarget{to4a.Url, to4a.Username, to4a.Value, to4a.CaFile};

  s.scim.bearer_tokens = file.Scim.BearerTokens;
  s.scim.base_url = file.Scim.BaseUrl;
  while (s.scim.base_url.ends_with('/')) s.scim.base_url.pop_back();
  const config::ScimActiveSection& active = file.Scim.Active;
  for (const auto& [given, field] :
       {std::pair{&active.Column, &s.scim.active.column},
        std::pair{&active.ActiveValue, &s.scim.active.active_value},
        std::pair{&active.InactiveValue, &s.scim.active.inactive_value}}) {
    if (!given->empty()) *field = *given;
  }
  return s;
}

}  // namespace zandrel::app
