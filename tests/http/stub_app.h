#pragma once
// A stand-in for the application around the HTTP layer, so these tests need
// nothing but platform/http: a route table in the application's form, a mux
// with JSON 404 and 405 replies, a JSON error reply for the server's own
// refusals, and a token check that decides on the header. Replies carry
// cross-origin fields as the application's do, so a test can tell the
// server wrote what it was given (and not a default of its own).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/error_reply.h"
#include "platform/http/router.h"
#include "platform/http/types.h"

namespace zandrel::test {

// One route; the fields are in the order of RouteOptions.
struct Route {
  std::string method;
  std::string pattern;
  http::Handler handler;
  http::Middleware middleware = {};
  http::Lane lane = http::Lane::kWorker;
  std::uint64_t body_limit = 32 * 1024 * 1024;
  http::Handler busy = {};
};

inline void SetCrossOrigin(http::ResponseWriter& w) {
  w.Header().Set("Access-Control-Allow-Origin", "*");
  w.Header().Set("Access-Control-Allow-Methods", "*");
  w.Header().Set("Access-Control-Allow-Headers", "*");
  w.Header().Set("Access-Control-Expose-Headers", "Access-Control-Allow-Headers, Token");
  w.Header().Set("Access-Control-Allow-Credentials", "true");
}

// The JSON error reply with the cross-origin fields; fits
// ServerOptions::error_reply.
inline void StubErrorReply(http::ResponseWriter& w, int status, std::string_view info) {
  SetCrossOrigin(w);
  http::WriteErrorReply(w, status, info);
}

// `routes` in a mux whose 404 and 405 replies are JSON errors.
inline http::Mux StubMux(const std::vector<Route>& routes) {
  http::Mux mux;
  mux.SetNotFound([](http::ResponseWriter& w, http::Request&) {
    StubErrorReply(w, 404, "The requested URI does not exist");
  });
  mux.SetMethodNotAllowed([](http::ResponseWriter& w, http::Request&) {
    StubErrorReply(w, 405, "Method not allowed");
  });
  for (const Route& route : routes) {
    mux.Handle(route.method, route.pattern, route.handler,
               {route.middleware, route.lane, route.body_limit, route.busy});
  }
  return mux;
}

// Admits a request whose AccessToken field is `token`; refuses any other
// with a JSON 401 on its header.
inline http::Middleware StubTokenCheck(std::string token) {
  return [token = std::move(token)](http::Handler next) -> http::Handler {
    return [token, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (r.header.Get("AccessToken") != token) return StubErrorReply(w, 401, "no valid token");
      next(w, r);
    };
  };
}

}  // namespace zandrel::test
