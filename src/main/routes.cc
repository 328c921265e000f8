#include "main/routes.h"

#include "function/credential_post.h"
#include "function/login.h"
#include "function/role.h"
#include "function/ticket.h"
#include "function/user.h"
#include "midware/trace.h"
#include "scim/routes.h"
#include "security/bearer.h"
#include "security/token.h"
#include "services/replies.h"

namespace zandrel::app {

std::vector<Router> routers;

void register_(std::string method, std::string pattern, http::Handler handler,
               http::Middleware middleware, http::Lane lane, std::uint64_t body_limit,
               http::Handler busy) {
  routers.push_back({std::move(method), std::move(pattern), std::move(handler),
                     std::move(middleware), lane, body_limit, std::move(busy)});
}

void register_async(std::string method, std::string pattern, http::AsyncHandler handler,
                    http::Middleware middleware, std::uint64_t body_limit) {
  routers.push_back({std::move(method),
                     std::move(pattern),
                     {},
                     std::move(middleware),
                     http::Lane::kAsync,
                     body_limit,
                     {},
                     std::move(handler)});
}

void FillRoutes(const std::vector<std::string>& scim_digests) {
  using http::Lane;
  routers.clear();
  register_async("POST", "/v1/security/authentication/token", function::Authentication, {},
                 kSmallBodyLimit);
  register_async("POST", "/api/rest/aaaa/v1/security/authentication/token",
                 function::QryUserByTicket, {}, kSmallBodyLimit);
  // Account and role routes: a token checked on the header (and, for tokens
  // shared through the database, again in the handler's coroutine), bodies up
  // to the default limit.
  constexpr const char* kRoles = "/api/rest/aaaa/v1/security/roles";
  constexpr const char* kUsers = "/api/rest/aaaa/v1/security/users";
  const auto guarded = [](std::string method, std::string pattern, http::AsyncHandler handler) {
    register_async(std::move(method), std::move(pattern),
                   security::RequireToken(std::move(handler)), security::TokenCheckMiddleware);
  };
  guarded("PUT", kRoles, function::UpdateRole);
  guarded("DELETE", kRoles, function::DeleteRole);
  guarded("GET", std::string(kUsers) + "/{id}", function::QueryRowDemo);
  guarded("GET", kUsers, function::QueryMultiRowDemo);
  guarded("POST", kUsers, function::InsertRowDemo);
  guarded("PUT", kUsers, function::UpdateRowDemo);
  guarded("DELETE", kUsers, function::DeleteRowDemo);
  guarded("GET", std::string(kRoles) + "/{id}", function::QuerySingleRole);
  guarded("GET", kRoles, function::QueryMutiRole);
  guarded("POST", kRoles, function::InsertRole);
  // The check waits for a post to the platform: its own small lane, so a slow
  // platform (or the agent's own "/test" behind it) never holds the workers.
  register_("GET", "/v1/security/authentication/check", function::Send24a, {}, Lane::kOutbound,
            kSmallBodyLimit, function::Send24aBusy);
  register_("POST", "/test", function::Testurl, {}, Lane::kInline, kSmallBodyLimit);
  if (!scim_digests.empty()) AddScimRoutes(scim_digests);
}

namespace {
// The SCIM routes' digests, for SetScimDigests.
const auto scim_digests = std::make_shared<security::BearerDigests>();
}  // namespace

void SetScimDigests(std::vector<std::string> digests) { scim_digests->Set(std::move(digests)); }

void AddScimRoutes(const std::vector<std::string>& digests) {
  namespace scim = scim::service;
  SetScimDigests(digests);
  const http::Middleware bearer = security::BearerCheck(
      scim_digests, function::Throttle(function::Credential::kScimBearer), scim::RefuseBearer);
  // The bearer check first: without the right token nothing else is told.
  const http::Middleware checks = [bearer](http::Handler next) {
    return bearer(scim::CheckHost(std::move(next)));
  };
  const std::string base = scim::kBase;
  const auto route = [&](const char* method, const std::string& path, http::AsyncHandler handler) {
    register_async(method, base + path, std::move(handler), checks, scim::kMaxPayloadSize);
  };
  route("GET", "/ServiceProviderConfig", scim::ServiceProviderConfig);
  route("GET", "/ResourceTypes", scim::ResourceTypes);
  route("GET", "/ResourceTypes/{id}", scim::ResourceType);
  route("GET", "/Schemas", scim::Schemas);
  route("GET", "/Schemas/{id}", scim::SchemaById);
  route("GET", "/Users", scim::ListUsers);
  route("POST", "/Users", scim::CreateUser);
  route("GET", "/Users/{id}", scim::GetUser);
  route("PUT", "/Users/{id}", scim::ReplaceUser);
  route("PATCH", "/Users/{id}", scim::PatchUser);
  route("DELETE", "/Users/{id}", scim::DeleteUser);
  route("GET", "/Groups", scim::ListGroups);
  route("POST", "/Groups", scim::CreateGroup);
  route("GET", "/Groups/{id}", scim::GetGroup);
  route("PUT", "/Groups/{id}", scim::ReplaceGroup);
  route("PATCH", "/Groups/{id}", scim::PatchGroup);
  route("DELETE", "/Groups/{id}", scim::DeleteGroup);
  route("POST", "/Bulk", scim::Bulk);
}

http::Mux NewRouter(const std::vector<Router>& routes) {
  http::Mux mux;
  mux.SetNotFound(services::ResponseNotFound404UriNotExist);
  mux.SetMethodNotAllowed(services::ResponseMethodNotAllowed405);
  mux.Use(midware::LoggerTraceMiddleware);
  for (const Router& route : routes) {
    const http::RouteOptions options{route.Middleware, route.Lane, route.BodyLimit, route.Busy};
    if (route.Async) {
      mux.Handle(route.Method, route.Pattern, route.Async, options);
    } else {
      mux.Handle(route.Method, route.Pattern, route.Handler, options);
    }
  }
  return mux;
}

}  // namespace zandrel::app
