// /Bulk: the operations of one request run in order through the same
// handlers as single requests (each with its own transaction or unit and its
// own audit rows), with "bulkId:" references replaced by the ids created
// before them.
#include <map>
#include <string>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "function/scim.h"
#include "function/scim_common.h"

namespace zandrel::function::scim_service {
namespace {

namespace json = boost::json;
using Handler = Task<void> (*)(http::ResponseWriter&, http::Request&);

constexpr std::string_view kBulkRequestUrn = "urn:ietf:params:scim:api:messages:2.0:BulkRequest";
constexpr std::string_view kBulkResponseUrn = "urn:ietf:params:scim:api:messages:2.0:BulkResponse";
constexpr std::string_view kReference = "bulkId:";

// The handler of `method` on `path` ("/Users", "/Groups/x", ...); `id` gets
// the resource id of the path. nullptr when no operation fits.
Handler Route(const std::string& method, const std::string& path, std::string& id) {
  for (const char* kind : {"/Users", "/Groups"}) {
    const bool users = std::string_view(kind) == "/Users";
    if (path == kind) {
      if (method == "POST") return users ? CreateUser : CreateGroup;
      return nullptr;
    }
    if (path.starts_with(std::string(kind) + "/") &&
        path.size() > std::string_view(kind).size() + 1) {
      id = path.substr(std::string_view(kind).size() + 1);
      if (id.find('/') != std::string::npos) return nullptr;
      if (method == "PUT") return users ? ReplaceUser : ReplaceGroup;
      if (method == "PATCH") return users ? PatchUser : PatchGroup;
      if (method == "DELETE") return users ? DeleteUser : DeleteGroup;
    }
  }
  return nullptr;
}

// Replaces every "bulkId:<x>" string (whole value) in `v` by the id created
// for <x>; false (and `missing`) when one is not known.
bool Resolve(json::value& v, const std::map<std::string, std::string>& ids, std::string& missing) {
  if (v.is_string()) {
    const std::string_view s = v.as_string();
    if (!s.starts_with(kReference)) return true;
    const auto found = ids.find(std::string(s.substr(kReference.size())));
    if (found == ids.end()) {
      missing = std::string(s);
      return false;
    }
    v = found->second;
    return true;
  }
  if (v.is_array()) {
    for (json::value& item : v.as_array()) {
      if (!Resolve(item, ids, missing)) return false;
    }
  } else if (v.is_object()) {
    for (auto& member : v.as_object()) {
      if (!Resolve(member.value(), ids, missing)) return false;
    }
  }
  return true;
}

json::object Failed(const std::string& method, const json::value* bulk_id, const scim::Error& e) {
  json::object out{
      {"method", method}, {"status", std::to_string(e.status)}, {"response", scim::ErrorBody(e)}};
  if (bulk_id) out["bulkId"] = *bulk_id;
  return out;
}

// One operation; its entry of the reply.
Task<json::object> RunOne(const http::Request& r, json::object& op,
                          std::map<std::string, std::string>& ids) {
  std::string method = Text(scim::FindMember(op, "method")).value_or("");
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json::value* bulk_id = scim::FindMember(op, "bulkId");
  std::string path = Text(scim::FindMember(op, "path")).value_or("");
  // A reference in the path is its last segment: "/Users/bulkId:x".
  json::value reference(path.substr(path.rfind('/') + 1));
  std::string missing;
  json::value data = nullptr;
  if (const json::value* d = scim::FindMember(op, "data")) data = *d;
  if (!Resolve(reference, ids, missing) || !Resolve(data, ids, missing)) {
    co_return Failed(method, bulk_id,
                     MakeError(409, scim::kInvalidValue, "unresolved reference " + missing));
  }
  std::string id;
  if (path.rfind('/') != std::string::npos) {
    path = path.substr(0, path.rfind('/') + 1) + std::string(reference.as_string());
  }
  const Handler handler = Route(method, path, id);
  if (handler == nullptr) {
    co_return Failed(
        method, bulk_id,
        scim::BadRequest(scim::kInvalidSyntax, "no operation " + method + " on this path"));
  }
  if (method == "POST" && (bulk_id == nullptr || !bulk_id->is_string())) {
    co_return Failed(method, bulk_id,
                     scim::BadRequest(scim::kInvalidSyntax, "POST needs a bulkId"));
  }
  http::Request sub;
  sub.method = method;
  sub.path = std::string(kBase) + path;
  sub.target = sub.path;
  sub.host = r.host;
  sub.remote = r.remote;
  sub.proto = r.proto;
  sub.header.Set("Content-Type", kScimContentType);
  if (const auto version = Text(scim::FindMember(op, "version")))
    sub.header.Set("If-Match", *version);
  if (!id.empty()) sub.vars.emplace_back("id", id);
  if (!data.is_null()) sub.body = json::serialize(data);
  http::ResponseWriter w;
  co_await handler(w, sub);
  json::object out{{"method", method}, {"status", std::to_string(w.Status())}};
  if (bulk_id) out["bulkId"] = *bulk_id;
  const std::string_view etag = w.Header().Get("ETag");
  if (!etag.empty()) out["version"] = etag;
  std::string location(w.Header().Get("Location"));
  if (location.empty() && !id.empty() && w.Status() < 300)
    location = Location(r, path.substr(1, path.find('/', 1) - 1), id);
  if (!location.empty()) out["location"] = location;
  if (w.Status() >= 400) {
    boost::system::error_code ec;
    json::value body = json::parse(w.Body(), ec);
    if (!ec) out["response"] = std::move(body);
  } else if (method == "POST" && bulk_id && !w.Body().empty()) {
    boost::system::error_code ec;
    json::value body = json::parse(w.Body(), ec);
    if (!ec && body.is_object()) {
      if (const auto created = Text(body.as_object().if_contains("id"))) {
        ids[std::string(bulk_id->as_string())] = *created;
      }
    }
  }
  co_return out;
}

}  // namespace

Task<void> Bulk(http::ResponseWriter& w, http::Request& r) {
  auto body = ReadObject(r);
  if (!body) co_return WriteError(w, body.Err());
  if (!HasSchema(*body, kBulkRequestUrn)) {
    co_return WriteError(w, scim::BadRequest(scim::kInvalidSyntax,
                                             "schemas must list " + std::string(kBulkRequestUrn)));
  }
  json::value* ops = scim::FindMember(*body, "Operations");
  if (ops == nullptr || !ops->is_array()) {
    co_return WriteError(w, scim::BadRequest(scim::kInvalidSyntax, "Operations must be an array"));
  }
  if (ops->as_array().size() > static_cast<std::size_t>(kMaxOperations)) {
    co_return WriteError(
        w, MakeError(413, "", "more than " + std::to_string(kMaxOperations) + " operations"));
  }
  std::int64_t fail_on_errors = 0;  // 0: go on whatever fails
  if (const json::value* f = scim::FindMember(*body, "failOnErrors")) {
    if (!f->is_int64() || f->as_int64() < 1) {
      co_return WriteError(
          w, scim::BadRequest(scim::kInvalidValue, "failOnErrors must be a positive integer"));
    }
    fail_on_errors = f->as_int64();
  }
  std::map<std::string, std::string> ids;
  json::array results;
  std::int64_t errors = 0;
  for (json::value& op : ops->as_array()) {
    if (!op.is_object()) {
      results.push_back(Failed(
          "", nullptr, scim::BadRequest(scim::kInvalidSyntax, "an operation must be an object")));
    } else {
      results.push_back(co_await RunOne(r, op.as_object(), ids));
    }
    const std::string_view status = results.back().as_object().at("status").as_string();
    if (status.size() == 3 && status[0] >= '4') ++errors;
    if (fail_on_errors > 0 && errors >= fail_on_errors) break;
  }
  WriteJson(w, 200,
            json::object{{"schemas", json::array{json::string(kBulkResponseUrn)}},
                         {"Operations", std::move(results)}});
}

}  // namespace zandrel::function::scim_service
