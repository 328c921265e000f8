#include "main/routes.h"

#include "function/credential_post.h"
#include "function/login.h"
#include "function/ticket.h"
#include "function/token.h"
#include "midware/trace.h"
#include "services/replies.h"

namespace zandrel::app {

std::vector<Router> routers;

void register_(std::string method, std::string pattern, http::Handler handler,
               http::Middleware middleware) {
  routers.push_back({std::move(method), std::move(pattern), std::move(handler), std::move(middleware)});
}

void FillRoutes() {
  routers.clear();
  register_("POST", "/v1/security/authentication/token", function::Authentication);
  register_("POST", "/api/rest/aaaa/v1/security/authentication/token", function::QryUserByTicket);
  register_("GET", "/v1/security/authentication/check", function::Send24a);
  register_("POST", "/test", function::Testurl);
}

http::Router NewRouter(const std::vector<Router>& routes) {
  http::Router router;
  router.SetNotFound(services::ResponseNotFound404UriNotExist);
  router.SetMethodNotAllowed(services::ResponseMethodNotAllowed405);
  router.Use(midware::LoggerTraceMiddleware);
  for (const Router& route : routes) {
    router.Handle(route.Method, route.Pattern,
                  route.Middleware ? route.Middleware(route.Handler) : route.Handler);
  }
  return router;
}

}  // namespace zandrel::app
