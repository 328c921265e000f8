#pragma once
// Dispatch by exact method and path template. A template's "{name}" segment
// matches one non-empty path segment. Paths not in clean form are redirected
// (301) to their clean form; a path that matches a route with another method
// gets the method-not-allowed handler, any other the not-found handler. The
// router-wide middleware wraps only matched routes.
//
// Built once during start-up; read-only (and safe to share) afterwards.
#include <string>
#include <vector>

#include "platform/http/types.h"

namespace zandrel::http {

class Router {
 public:
  void SetNotFound(Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }
  // Adds a router-wide middleware; the first added runs first. It wraps the
  // routes added after it, so call Use before Handle.
  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  // Adds a route, wrapped once in the router-wide middleware; routes are
  // tried in the order they were added.
  void Handle(std::string method, std::string pattern, Handler h);

  // Answers one request.
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // the template split at "/"
    Handler handler;                    // wrapped in the router-wide middleware
  };
  // True when `path` fits the route's template; the route variables then go
  // into r.vars.
  static bool Matches(const Route& route, const std::vector<std::string_view>& path, Request& r);

  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  Handler not_found_;
  Handler method_not_allowed_;
};

// The clean form of a path: rooted, no empty, "." or ".." segments, a
// trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace zandrel::http
