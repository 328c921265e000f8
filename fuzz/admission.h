#pragma once
// The agent's real route table (methods, templates, middleware, lanes, body
// limits) in a mux whose handlers end the run if ever called: the targets
// that use it run only the admission step, never a handler. One token is
// live, so the routes behind the token check can be admitted.
#include <cstdlib>
#include <string>

#include "main/routes.h"
#include "platform/http/router.h"
#include "platform/run_task.h"
#include "security/token.h"

namespace zandrel::fuzz {

inline constexpr const char* kLiveToken = "0badf00d-0000-4000-8000-00000000cafe";

inline const http::Mux& AdmissionMux() {
  static const http::Mux mux = [] {
    security::InitTokens(security::TokenLimits{std::chrono::seconds(3600), 16});
    static const std::string token = kLiveToken;
    if (!RunTask([] { return security::AddToken(token); })) std::abort();
    app::FillRoutes();
    std::vector<app::Router> table = app::routers;
    const http::Handler never = [](http::ResponseWriter&, http::Request&) { std::abort(); };
    for (app::Router& row : table) {
      row.Handler = never;
      if (row.Busy) row.Busy = never;
    }
    return app::NewRouter(table);
  }();
  return mux;
}

}  // namespace zandrel::fuzz
