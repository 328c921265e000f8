/*
 * Turns HTTP requests into checked values for the SCIM handlers, and their results back into
 * replies. The readers, such as ReadObject and ReadListQuery, return either a value or a
 * scim::Error and send nothing themselves; an error goes out through WriteError, which, like
 * WriteResource, ends in WriteScimJson. Links start from BaseUrl, which reads the one piece of
 * shared state, a snapshot that SetBaseUrl replaces. While that snapshot holds no URL, links are
 * made from the request's Host, so CheckHost has to run before the handlers.
 */
#include "scim/request.h"

#include <cstdio>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/console.h"
#include "platform/crypto.h"
#include "platform/snapshot.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zandrel::scim::service {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The base of every location and $ref when one is configured, and whether
// the listener speaks HTTPS (the scheme of a base made from the Host).
struct Base {
  std::string url;
  bool https = false;
};
// Replaced whole by SetBaseUrl (at start and on a reload).
platform::Snapshot<Base> base;

std::string_view Trim(std::string_view s) {
  const std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A media type without parameters, lower-cased.
std::string MediaType(std::string_view content_type) {
  return text::AsciiLowered(Trim(content_type.substr(0, content_type.find(';'))));
}

scim::ScimResult<std::int64_t> ReadInteger(std::string_view name, const std::string& text) {
  std::int64_t value = 0;
  // The length cap guards against overflow: 18 digits reach at most 999999999999999999, which fits
  // in a signed 64-bit integer, so sscanf is not given a number out of range.
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("-0123456789") != std::string::npos ||
      std::sscanf(text.c_str(), "%ld", &value) != 1) {
    return scim::BadRequest(scim::kInvalidValue, std::string(name) + " is no integer");
  }
  return value;
}

}  // namespace

void WriteScimJson(http::ResponseWriter& w, int status, const json::value& body) {
  // Headers come before the status and the body, so a caller with headers of its own must set them
  // before calling, as WriteResource does.
  w.Header().Set("Content-Type", kScimContentType);
  w.WriteHeader(status);
  w.Write(json::serialize(body));
}

void WriteError(http::ResponseWriter& w, const scim::Error& error) {
  WriteScimJson(w, error.status, scim::ErrorBody(error));
}

scim::Error ScimError(int status, std::string_view scim_type, std::string detail) {
  return {status, std::string(scim_type), std::move(detail)};
}

scim::Error NotFound(std::string_view what, std::string_view id) {
  return {404, "", std::string(what) + " not found: " + log::Printable(id)};
}

scim::Error StoreFailure(std::string detail) { return {500, "", std::move(detail)}; }

scim::ScimResult<json::value> ReadValue(const http::Request& r) {
  const std::string media = MediaType(r.header.Get("Content-Type"));
  // A request without a Content-Type is let through and parsed as JSON.
  if (!media.empty() && media != "application/scim+json" && media != "application/json") {
    return scim::Error{415, "", "the body must be application/scim+json or application/json"};
  }
  boost::system::error_code ec;
  // This overload reports bad syntax, an empty body included, through ec instead of throwing, so
  // the client gets an invalidSyntax reply.
  json::value v = json::parse(r.body, ec);
  if (ec) return scim::BadRequest(scim::kInvalidSyntax, "the body is no JSON: " + ec.message());
  return v;
}

scim::ScimResult<json::object> ReadObject(const http::Request& r) {
  auto v = ReadValue(r);
  if (!v) return v.Err();
  if (!v->is_object()) return scim::BadRequest(scim::kInvalidSyntax, "the body is no JSON object");
  return std::move(v->as_object());
}

// Returns the first match, so a repeated parameter keeps its first value. Names are compared after
// decoding. In "a=1&count&b=2", "count" gives an empty text rather than nullopt, which lets
// callers tell an empty parameter from an absent one.
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    const std::size_t eq = part.find('=');
    if (url::DecodeQueryComponent(part.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string()
                                        : url::DecodeQueryComponent(part.substr(eq + 1));
  }
  return std::nullopt;
}

void SetBaseUrl(std::string url, bool https) { base.Set(Base{std::move(url), https}); }

http::Handler CheckHost(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (base.Load()->url.empty() && !r.host.empty() && !url::IsHostAndPort(r.host)) {
      WriteError(w, scim::BadRequest(scim::kInvalidValue,
                                     "the Host must be a host name or address with an optional "
                                     "port, of at most " +
                                         std::to_string(url::kMaxAuthority) + " bytes"));
      return;
    }
    next(w, r);
  };
}

std::string BaseUrl(const http::Request& r) {
  const auto now = base.Load();
  // A configured URL is returned without kBase added, so it must already contain the service's
  // path.
  if (!now->url.empty()) return now->url;
  return std::string(now->https ? "https://" : "http://") +
         (r.host.empty() ? "localhost" : r.host) + kBase;
}

std::string ResourcePrefix(const http::Request& r, std::string_view kind) {
  std::string prefix = BaseUrl(r);
  prefix.append("/").append(kind).append("/");
  return prefix;
}

std::string ResourceUrl(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  url::AppendPercentEncoded(out, id);
  return out;
}

std::string Location(const http::Request& r, std::string_view kind, std::string_view id) {
  return ResourceUrl(ResourcePrefix(r, kind), id);
}

std::string WeakEtag(std::string_view stored) {
  // The first 16 hex digits keep 64 bits of the hash. Whatever should count as a change must be
  // part of the text, which is why UserResource adds its rows' times to it.
  return "W/\"" + crypto::Sha256Hex(stored).substr(0, 16) + "\"";
}

std::optional<scim::Error> CheckIfMatch(const http::Request& r, const std::string& etag) {
  if (!r.header.Has("If-Match")) return std::nullopt;
  std::string_view tags = r.header.Get("If-Match");
  // One matching tag is enough. A header that is present but empty skips the loop and ends in the
  // 412.
  while (!tags.empty()) {
    const std::size_t comma = tags.find(',');
    const std::string_view tag = Trim(tags.substr(0, comma));
    tags = comma == std::string_view::npos ? std::string_view{} : tags.substr(comma + 1);
    if (tag == "*" || tag == etag) return std::nullopt;
    // A strong tag names the same version as its weak form here.
    if (!tag.starts_with("W/") && "W/" + std::string(tag) == etag) return std::nullopt;
  }
  return scim::Error{412, "", "the resource has changed (If-Match does not match its version)"};
}

std::string DateTime(std::string_view sql_time) {
  // Shorter text is returned unchanged. From 19 characters on, anything after the seconds is
  // dropped: "YYYY-MM-DD HH:MM:SS.250" becomes "YYYY-MM-DDTHH:MM:SSZ". Nothing is converted, so
  // the stored time must already be in UTC.
  if (sql_time.size() < 19) return std::string(sql_time);
  std::string out(sql_time.substr(0, 19));
  out[10] = 'T';
  return out + "Z";
}

scim::ScimResult<scim::Projection> ReadProjection(const http::Request& r) {
  const auto attributes = QueryParam(r.raw_query, "attributes");
  const auto excluded = QueryParam(r.raw_query, "excludedAttributes");
  return scim::ParseProjection(attributes.value_or(""), excluded.value_or(""));
}

scim::ScimResult<ListQuery> ReadListQuery(const http::Request& r,
                                          const scim::ResourceSchema& schema) {
  ListQuery q;
  // An empty filter counts as none. One that parses must also pass CheckFilter against the schema
  // before it is stored in q.
  if (const auto filter = QueryParam(r.raw_query, "filter"); filter && !filter->empty()) {
    auto parsed = scim::ParseFilter(*filter);
    if (!parsed) return parsed.Err();
    if (auto checked = scim::CheckFilter(*parsed, schema); !checked) return checked.Err();
    q.filter = std::move(*parsed);
  }
  if (const auto start = QueryParam(r.raw_query, "startIndex")) {
    auto v = ReadInteger("startIndex", *start);
    if (!v) return v.Err();
    q.start_index = *v < 1 ? 1 : *v;  // RFC 7644 3.4.2.4: less than 1 is 1
  }
  if (const auto count = QueryParam(r.raw_query, "count")) {
    auto v = ReadInteger("count", *count);
    if (!v) return v.Err();
    // Counts out of range are clamped, not refused: -5 becomes 0 and 5000 becomes 1000
    // (kMaxResults). Without the parameter, ListQuery's default stays.
    q.count = *v < 0 ? 0 : (*v > kMaxResults ? kMaxResults : *v);
  }
  // Even an empty sortBy is refused, so a client cannot take an unsorted list for a sorted one.
  if (QueryParam(r.raw_query, "sortBy")) {
    return scim::Error{400, "", "sorting is not supported"};
  }
  auto projection = ReadProjection(r);
  if (!projection) return projection.Err();
  q.projection = std::move(*projection);
  return q;
}

json::object ListResponse(std::size_t total, std::int64_t start_index, json::array resources) {
  json::object out;
  out["schemas"] = json::array{json::string(kListUrn)};
  out["totalResults"] = total;
  out["startIndex"] = start_index;
  // Must come before the move below, after which the array no longer has a dependable size.
  out["itemsPerPage"] = resources.size();
  out["Resources"] = std::move(resources);
  return out;
}

void WriteResource(http::ResponseWriter& w, int status, const json::object& resource,
                   const scim::Projection& projection, const scim::ResourceSchema& schema) {
  // Version and location are read from the full resource, before projection, so the headers are
  // set even when the projection leaves meta out of the body.
  if (const auto* meta = resource.if_contains("meta"); meta && meta->is_object()) {
    if (const auto version = Text(meta->as_object().if_contains("version"))) {
      w.Header().Set("ETag", *version);
    }
    if (status == 201) {
      if (const auto location = Text(meta->as_object().if_contains("location"))) {
        w.Header().Set("Location", *location);
      }
    }
  }
  WriteScimJson(w, status, scim::Project(resource, projection, schema));
}

Task<void> TakeTurn() {
  // asio::post does not resume the coroutine inline but queues it on its own executor, so work
  // that is already waiting can run first. asio::dispatch could continue at once and yield
  // nothing.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::optional<std::string> Text(const json::value* v) {
  // Accepting null lets callers pass the result of if_contains straight in.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

bool HasSchema(const json::object& body, std::string_view urn) {
  const json::value* schemas = body.if_contains("schemas");
  if (schemas == nullptr || !schemas->is_array()) return false;
  for (const json::value& s : schemas->as_array()) {
    if (s.is_string() && scim::EqualsFold(s.as_string(), urn)) return true;
  }
  return false;
}

}  // namespace zandrel::scim::service
