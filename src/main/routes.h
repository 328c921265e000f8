#pragma once
// The route table and the mux built from it. The table is filled once during
// start-up (FillRoutes) and read-only afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/types.h"

namespace zandrel::app {

// Body limit of the routes with small JSON bodies (login, ticket lookup, the
// credential post and its check). The account and role routes, whose bodies
// may carry many entries, take the mux's default (http::kDefaultBodyLimit).
inline constexpr std::uint64_t kSmallBodyLimit = 8 * 1024;

// One row of the route table: a plain handler on its lane, or a coroutine
// (Async, Lane::kAsync) on the connection's I/O thread.
struct Router {
  std::string Method;
  std::string Pattern;
  http::Handler Handler;
  http::Middleware Middleware = {};       // empty when the route has none; decides on the header
  http::Lane Lane = http::Lane::kWorker;  // where the handler runs
  std::uint64_t BodyLimit = http::kDefaultBodyLimit;  // bytes; a longer body gets 413
  http::Handler Busy = {};        // Lane::kOutbound: reply when the lane is full
  http::AsyncHandler Async = {};  // set: the route's handler (Handler unused)
};

// The process-wide route table, in dispatch order.
extern std::vector<Router> routers;

// Appends one row to `routers`.
void register_(std::string method, std::string pattern, http::Handler handler,
               http::Middleware middleware = {}, http::Lane lane = http::Lane::kWorker,
               std::uint64_t body_limit = http::kDefaultBodyLimit, http::Handler busy = {});

// Appends one row whose handler is a coroutine.
void register_async(std::string method, std::string pattern, http::AsyncHandler handler,
                    http::Middleware middleware = {},
                    std::uint64_t body_limit = http::kDefaultBodyLimit);

// Fills `routers` with the agent's routes, in their fixed order; the SCIM
// routes (AddScimRoutes) only when `scim_digests` (scim.bearerTokens) lists
// one.
void FillRoutes(const std::vector<std::string>& scim_digests = {});

// Appends the SCIM routes under /scim/v2, behind the bearer check of
// `digests` (with the bearer tokens' own throttle) and then the Host check.
// The digests become the process's SCIM digests (SetScimDigests).
void AddScimRoutes(const std::vector<std::string>& digests);

// Replaces the digests the SCIM routes accept (a reload): every request whose
// header comes after is checked against them. The routes exist only when the
// start's list had one (FillRoutes).
void SetScimDigests(std::vector<std::string> digests);

// Builds the mux from `routes`: the 404 and 405 replies, the request trace
// around every route, each route's own middleware after it.
http::Mux NewRouter(const std::vector<Router>& routes = routers);

}  // namespace zandrel::app
