#pragma once
// The SCIM handlers' requests and replies: reading bodies and query
// parameters (list queries, projections, If-Match), and writing replies,
// errors, lists and resources with their locations and versions. The
// resource descriptions are schemas.h's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/http/types.h"
#include "scim/engine/error.h"
#include "scim/engine/filter.h"
#include "scim/engine/projection.h"
#include "scim/engine/schema.h"
#include "scim/routes.h"
#include "scim/schemas.h"

namespace zandrel::scim::service {

inline constexpr std::string_view kListUrn = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
inline constexpr std::string_view kScimContentType = "application/scim+json";

// The reply: `status`, application/scim+json, the JSON of `body`.
void WriteScimJson(http::ResponseWriter& w, int status, const boost::json::value& body);
// The protocol's error body with the error's status.
void WriteError(http::ResponseWriter& w, const scim::Error& error);
// An error of any status (scim::BadRequest makes the 400s).
scim::Error ScimError(int status, std::string_view scim_type, std::string detail);

scim::Error NotFound(std::string_view what, std::string_view id);
// A failure of the database or of a unit: 500, nothing changed.
scim::Error StoreFailure(std::string detail);

// The request body as a JSON object; a Content-Type other than
// application/scim+json or application/json (parameters allowed) is 415.
scim::ScimResult<boost::json::object> ReadObject(const http::Request& r);
scim::ScimResult<boost::json::value> ReadValue(const http::Request& r);

// The decoded value of the query parameter `name`, or nullopt.
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);

// The base of the service's URLs, without a trailing "/": the configured
// base URL, else the scheme (https with TLS), the request's Host (checked by
// CheckHost) and kBase.
std::string BaseUrl(const http::Request& r);
// The URL of the resources of `kind` ("Users", "Groups"), ending in "/": the
// prefix of each of their locations, made once for a reply that names many.
std::string ResourcePrefix(const http::Request& r, std::string_view kind);
// `prefix` followed by the percent-encoded `id`.
std::string ResourceUrl(std::string_view prefix, std::string_view id);
// The absolute URL of one resource: ResourcePrefix and ResourceUrl.
std::string Location(const http::Request& r, std::string_view kind, std::string_view id);

// The weak ETag W/"<16 hex>" of a text that stands for a resource's stored rows.
std::string WeakEtag(std::string_view stored);
// 412 when the request has If-Match and none of its tags (nor "*") is `etag`.
std::optional<scim::Error> CheckIfMatch(const http::Request& r, const std::string& etag);

// "YYYY-MM-DD HH:MM:SS" of the database as xsd:dateTime in UTC.
std::string DateTime(std::string_view sql_time);

// filter, startIndex, count, attributes and excludedAttributes of a list.
struct ListQuery {
  std::optional<scim::Filter> filter;
  std::int64_t start_index = 1;  // 1-based
  std::int64_t count = kMaxResults;
  scim::Projection projection;
};
scim::ScimResult<ListQuery> ReadListQuery(const http::Request& r,
                                          const scim::ResourceSchema& schema);
scim::ScimResult<scim::Projection> ReadProjection(const http::Request& r);

// {"schemas":[ListResponse],"totalResults":..,"startIndex":..,"itemsPerPage":..,"Resources":[..]}
boost::json::object ListResponse(std::size_t total, std::int64_t start_index,
                                 boost::json::array resources);

// The resource as replied: projected, with the ETag header set from its
// meta.version.
void WriteResource(http::ResponseWriter& w, int status, const boost::json::object& resource,
                   const scim::Projection& projection, const scim::ResourceSchema& schema);

// A handler that goes through a long list of values (members, rows) takes a
// turn every kTurnEvery values: its I/O thread serves the other connections'
// ready work before the handler goes on, as the account list does.
inline constexpr std::size_t kTurnEvery = 500;
Task<void> TakeTurn();

// The strings of a JSON text value, or nullopt.
std::optional<std::string> Text(const boost::json::value* v);

// True when "schemas" of `body` lists `urn`.
bool HasSchema(const boost::json::object& body, std::string_view urn);

}  // namespace zandrel::scim::service
