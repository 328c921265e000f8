#pragma once
// The SCIM 2.0 service under /scim/v2: users are accounts (every `user` row
// of one account_id), groups are roles. Each handler answers with
// application/scim+json and the protocol's error body; the routes run behind
// the bearer token check.
#include <cstdint>
#include <string>

#include "platform/http/types.h"

namespace zandrel::scim::service {

inline constexpr const char* kBase = "/scim/v2";
// Largest /Bulk request, in operations and in bytes (the body limit of every
// SCIM route).
inline constexpr int kMaxOperations = 100;
inline constexpr std::uint64_t kMaxPayloadSize = 1024 * 1024;
// Resources per list page at most.
inline constexpr int kMaxResults = 1000;

// The 401 reply of a request without an accepted bearer token.
void RefuseBearer(http::ResponseWriter& w, http::Request& r);

// Sets the base of every location and $ref the service writes: an absolute
// http or https URL without a trailing "/" (checked when the settings were
// read), or empty text: the scheme of the listener (https when `https`), the
// request's Host and kBase. Called once during start-up, before the listener
// serves.
void SetBaseUrl(std::string base, bool https);

// Where a user's `active` is kept: a text column of `user`, written on every
// row of the account, and its two texts. An account is inactive only when the
// column of its first row holds `inactive_value` exactly; NULL, empty or any
// other text is active.
struct ActiveColumn {
  std::string column = "status";
  std::string active_value = "active";
  std::string inactive_value = "inactive";
};

// Empty when `setting` can be used; else the reason, naming the setting. The
// column must be one of the text columns of `user` that no other attribute
// stores and that hold no id, role, password or time of the agent's own
// (ActiveColumns()); the texts must be non-empty, differ, and fit it.
std::string CheckActiveColumn(const ActiveColumn& setting);
// The columns CheckActiveColumn accepts, comma-separated.
std::string ActiveColumns();
// Sets where `active` is kept: a setting CheckActiveColumn accepted. Called
// once during start-up, before the listener serves.
void SetActiveColumn(const ActiveColumn& setting);

// The middleware of the SCIM routes behind the bearer check (a Middleware of
// http/types.h): without a base URL, a request whose Host is not a host with
// an optional port of at most 255 bytes (url::IsHostAndPort) gets 400
// invalidValue on its header, so its Host is never copied into a reply. A
// request without a Host (HTTP/1.0) is served as "localhost".
http::Handler CheckHost(http::Handler next);

Task<void> ServiceProviderConfig(http::ResponseWriter& w, http::Request& r);
Task<void> ResourceTypes(http::ResponseWriter& w, http::Request& r);
Task<void> ResourceType(http::ResponseWriter& w, http::Request& r);
Task<void> Schemas(http::ResponseWriter& w, http::Request& r);
Task<void> SchemaById(http::ResponseWriter& w, http::Request& r);

Task<void> ListUsers(http::ResponseWriter& w, http::Request& r);
Task<void> GetUser(http::ResponseWriter& w, http::Request& r);
Task<void> CreateUser(http::ResponseWriter& w, http::Request& r);
Task<void> ReplaceUser(http::ResponseWriter& w, http::Request& r);
Task<void> PatchUser(http::ResponseWriter& w, http::Request& r);
Task<void> DeleteUser(http::ResponseWriter& w, http::Request& r);

Task<void> ListGroups(http::ResponseWriter& w, http::Request& r);
Task<void> GetGroup(http::ResponseWriter& w, http::Request& r);
Task<void> CreateGroup(http::ResponseWriter& w, http::Request& r);
Task<void> ReplaceGroup(http::ResponseWriter& w, http::Request& r);
Task<void> PatchGroup(http::ResponseWriter& w, http::Request& r);
Task<void> DeleteGroup(http::ResponseWriter& w, http::Request& r);

Task<void> Bulk(http::ResponseWriter& w, http::Request& r);

}  // namespace zandrel::scim::service
