// The discovery resources: what the service supports, its resource types and
// the schemas of the attributes it stores.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "scim/request.h"
#include "scim/routes.h"
#include "scim/schemas.h"

namespace zandrel::scim::service {
namespace {

namespace json = boost::json;

// `path` comes without a leading slash, as it is added here: "Schemas/x" becomes BaseUrl +
// "/Schemas/x".
json::object Meta(const http::Request& r, std::string_view type, std::string_view path) {
  return json::object{{"resourceType", type}, {"location", BaseUrl(r) + "/" + std::string(path)}};
}

// Any name but "User" is described as the group type, so callers must pass "User" or "Group";
// ResourceType refuses other ids before it calls.
json::object ResourceTypeOf(const http::Request& r, std::string_view name) {
  const bool user = name == "User";
  json::object out{
      {"schemas", json::array{"urn:ietf:params:scim:schemas:core:2.0:ResourceType"}},
      {"id", name},
      {"name", name},
      {"endpoint", user ? "/Users" : "/Groups"},
      {"description", user ? "Accounts: every row of one account_id" : "Roles"},
      {"schema", user ? kUserUrn : kGroupUrn},
      {"meta", Meta(r, "ResourceType", std::string("ResourceTypes/") + std::string(name))}};
  // The client learns from "required": false that a user without the enterprise attributes is
  // still valid.
  if (user) {
    out["schemaExtensions"] =
        json::array{json::object{{"schema", kEnterpriseUrn}, {"required", false}}};
  }
  return out;
}

// Built anew for each request, because every meta.location carries that request's base URL.
json::array SchemaList(const http::Request& r) {
  json::array out;
  // front() needs the user schema to have at least one extension; only the first one is listed.
  for (const scim::Schema* s :
       {&UserSchema().core, &UserSchema().extensions.front(), &GroupSchema().core}) {
    json::object schema = scim::ToJson(*s);
    schema["schemas"] = json::array{"urn:ietf:params:scim:schemas:core:2.0:Schema"};
    schema["meta"] = Meta(r, "Schema", "Schemas/" + s->id);
    out.push_back(std::move(schema));
  }
  return out;
}

}  // namespace

// HTTP wants a WWW-Authenticate challenge with a 401. It is set before WriteError writes the
// reply, and the empty keyword leaves scimType out of the body.
void RefuseBearer(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("WWW-Authenticate", "Bearer realm=\"scim\"");
  WriteError(w, ScimError(401, "", "a valid bearer token is required"));
}

// The limits come from shared constants, so what clients read here changes together with them.
Task<void> ServiceProviderConfig(http::ResponseWriter& w, http::Request& r) {
  json::object out{
      {"schemas", json::array{"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"}},
      {"patch", json::object{{"supported", true}}},
      {"bulk", json::object{{"supported", true},
                            {"maxOperations", kMaxOperations},
                            {"maxPayloadSize", kMaxPayloadSize}}},
      {"filter", json::object{{"supported", true}, {"maxResults", kMaxResults}}},
      {"changePassword", json::object{{"supported", false}}},
      {"sort", json::object{{"supported", false}}},
      {"etag", json::object{{"supported", true}}},
      {"authenticationSchemes",
       json::array{json::object{{"type", "oauthbearertoken"},
                                {"name", "Bearer token"},
                                {"description",
                                 "Authorization: Bearer <token>; the agent keeps "
                                 "only the token's SHA-256 digest"},
                                {"primary", true}}}},
      {"meta", Meta(r, "ServiceProviderConfig", "ServiceProviderConfig")}};
  WriteScimJson(w, 200, out);
  co_return;
}

Task<void> ResourceTypes(http::ResponseWriter& w, http::Request& r) {
  json::array list{ResourceTypeOf(r, "User"), ResourceTypeOf(r, "Group")};
  // The 2 is the length of `list`, kept by hand: a type added above must raise it too.
  WriteScimJson(w, 200, ListResponse(2, 1, std::move(list)));
  co_return;
}

Task<void> ResourceType(http::ResponseWriter& w, http::Request& r) {
  const std::string_view id = r.Var("id");
  // The comparison is case-sensitive: "user" gets the not-found error.
  if (id != "User" && id != "Group") {
    WriteError(w, NotFound("ResourceType", id));
    co_return;
  }
  WriteScimJson(w, 200, ResourceTypeOf(r, id));
  co_return;
}

Task<void> Schemas(http::ResponseWriter& w, http::Request& r) {
  json::array list = SchemaList(r);
  // Read before the call, since arguments are evaluated in no fixed order and `list` could already
  // have been moved from.
  const std::size_t n = list.size();
  WriteScimJson(w, 200, ListResponse(n, 1, std::move(list)));
  co_return;
}

Task<void> SchemaById(http::ResponseWriter& w, http::Request& r) {
  const std::string_view id = r.Var("id");
  // The temporary list lives until the loop ends, so `s` stays valid while it is written.
  for (json::value& s : SchemaList(r)) {
    if (s.as_object().at("id").as_string() == id) {
      WriteScimJson(w, 200, s);
      co_return;
    }
  }
  WriteError(w, NotFound("Schema", id));
  co_return;
}

}  // namespace zandrel::scim::service
