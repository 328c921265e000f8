#pragma once
// Dispatch by exact method and path template. A template's "{name}" segment
// matches one non-empty path segment. Paths not in clean form are redirected
// (301) to their clean form; a path that matches a route with another method
// gets the method-not-allowed handler, any other the not-found handler. The
// mux-wide middleware wraps only matched routes.
//
// Dispatch has two phases. Admit runs when the request header has arrived:
// it answers 301/404/405 itself, or matches a route and runs the mux-wide
// middleware and then the route's own middleware on the header (see
// Middleware in types.h), innermost a step that marks the request admitted.
// Only an admitted request has its body read and its handler run, by the
// server, on the route's lane. Serve runs both phases at once on the calling
// thread (for callers that already hold the whole request).
//
// Built once during start-up; read-only (and safe to share) afterwards.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/types.h"

namespace zandrel::http {

// Bytes of request body a route takes when it names no limit of its own,
// and a server built on a plain handler.
inline constexpr std::uint64_t kDefaultBodyLimit = 32 * 1024 * 1024;

// How a route runs, besides its handler.
struct RouteOptions {
  Middleware middleware;  // the route's own; empty when none
  Lane lane = Lane::kWorker;
  std::uint64_t body_limit = kDefaultBodyLimit;  // bytes of request body
  Handler busy;                                  // kOutbound: reply when the lane is full
};

class Mux {
 public:
  void SetNotFound(Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowed(Handler h) { method_not_allowed_ = std::move(h); }
  // Adds a mux-wide middleware; the first added runs first. It wraps the
  // routes added after it, so call Use before Handle.
  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  // Adds a route; routes are tried in the order they were added. Its
  // admission chain is the mux-wide middleware, then options.middleware.
  void Handle(std::string method, std::string pattern, Handler h, RouteOptions options = {});
  // Adds a route whose handler is a coroutine (its lane is Lane::kAsync,
  // whatever options.lane says).
  void Handle(std::string method, std::string pattern, AsyncHandler h, RouteOptions options = {});

  // Phase one, on the header. Either writes the reply to `w` and returns an
  // Admission without handler, or returns the admitted route's handler, lane,
  // body limit and busy handler (`w` then untouched by the router; the
  // middleware may have set headers on it). Fills r.vars.
  Admission Admit(ResponseWriter& w, Request& r) const;

  // Both phases on the calling thread: Admit, then the handler when admitted
  // (a coroutine to its end, on an io_context of its own).
  void Serve(ResponseWriter& w, Request& r) const;

  // Whether a route runs on `lane` (the server starts a lane's threads only
  // then).
  bool Uses(Lane lane) const;

  // The routes in the order added; Request::route indexes them.
  std::size_t RouteCount() const { return routes_.size(); }
  const std::string& RouteMethod(std::size_t i) const { return routes_[i].method; }
  const std::string& RoutePattern(std::size_t i) const { return routes_[i].pattern; }

 private:
  struct Route {
    std::string method;
    std::string pattern;                          // the template as given
    std::vector<std::string> segments;            // the template split at "/"
    Handler gate;                                 // the middleware around the admitting step
    std::variant<Handler, AsyncHandler> handler;  // an AsyncHandler for Lane::kAsync
    Lane lane;
    std::uint64_t body_limit;
    Handler busy;
  };
  void Add(std::string method, std::string pattern, std::variant<Handler, AsyncHandler> h,
           RouteOptions options);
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
