#pragma once
// The route table and the router built from it. The table is filled once
// during start-up (FillRoutes) and read-only afterwards.
#include <string>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/types.h"

namespace zandrel::app {

// One row of the route table.
struct Router {
  std::string Method;
  std::string Pattern;
  http::Handler Handler;
  http::Middleware Middleware;  // empty when the route has none
};

// The process-wide route table, in dispatch order.
extern std::vector<Router> routers;

// Appends one row to `routers`.
void register_(std::string method, std::string pattern, http::Handler handler,
               http::Middleware middleware = {});

// Fills `routers` with the agent's routes, in their fixed order.
void FillRoutes();

// Builds the router from `routes`: the 404 and 405 replies, the request trace
// around every route, each route's own middleware around its handler.
http::Router NewRouter(const std::vector<Router>& routes = routers);

}  // namespace zandrel::app
