/*
 * Builds the route table and takes a request header from path to handler. Handle and Add store
 * each route with its template split into segments and its middleware folded into one gate. Admit
 * then checks the path's form, walks the routes in order and runs the gate of the first that fits
 * both path and method. An Admission points into the table, so the Mux must outlive it and gain no
 * routes meanwhile.
 */
#include "platform/http/router.h"

#include <algorithm>

#include "platform/run_task.h"

namespace zandrel::http {
namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // Without a further slash the count wraps to a huge value, which substr cuts to the rest.
    // "/a/b" gives "", "a", "b", and an empty path one empty part.
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool IsVariable(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// Characters a path may carry unescaped in a Location header.
bool PathSafe(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> out;
  // The segments are views into rooted, which must stay alive and unchanged until clean is built.
  for (std::string_view seg : Split(std::string_view(rooted).substr(1))) {
    if (seg.empty() || seg == ".") continue;
    // A ".." at the root is dropped, so "/../a" becomes "/a" and "/a/../b" becomes "/b".
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) clean = "/";
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

void Mux::Handle(std::string method, std::string pattern, Handler h, RouteOptions options) {
  Add(std::move(method), std::move(pattern), std::move(h), std::move(options));
}

void Mux::Handle(std::string method, std::string pattern, AsyncHandler h, RouteOptions options) {
  // Set after the caller's options so that lane and handler type agree.
  options.lane = Lane::kAsync;
  options.busy = nullptr;
  Add(std::move(method), std::move(pattern), std::move(h), std::move(options));
}

void Mux::Add(std::string method, std::string pattern, std::variant<Handler, AsyncHandler> h,
              RouteOptions options) {
  Handler gate = [](ResponseWriter&, Request& r) { r.admitted = true; };
  if (options.middleware) gate = options.middleware(std::move(gate));
  // Wrapping runs from the inside out, hence the reverse order: with A then B added, the gate is
  // A(B(route's own(admit))).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it)
    gate = (*it)(std::move(gate));
  Route route{std::move(method),
              pattern,
              {},
              std::move(gate),
              std::move(h),
              options.lane,
              options.body_limit,
              std::move(options.busy)};
  for (auto seg : Split(pattern)) route.segments.emplace_back(seg);
  routes_.push_back(std::move(route));
}

bool Mux::Uses(Lane lane) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [lane](const Route& route) { return route.lane == lane; });
}

bool Mux::Matches(const Route& route, const std::vector<std::string_view>& path, Request& r) {
  if (route.segments.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    // "{id}" takes "7" but not "", so "/a/{id}" does not match "/a/".
    if (IsVariable(seg) ? path[i].empty() : seg != path[i]) return false;
  }
  // Variables are replaced only after a full match; a failed try leaves r.vars as it was.
  r.vars.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (IsVariable(seg)) r.vars.emplace_back(seg.substr(1, seg.size() - 2), path[i]);
  }
  return true;
}

Admission Mux::Admit(ResponseWriter& w, Request& r) const {
  if (std::string clean = CleanPath(r.path); clean != r.path) {
    std::string location;
    // The unsigned type keeps the table index in range for bytes from 0x80 up: 0xC3 becomes "%C3".
    for (unsigned char c : clean) {
      if (PathSafe(c)) {
        location += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        location += '%';
        location += kHex[c >> 4];
        location += kHex[c & 0xF];
      }
    }
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    return {};
  }
  const auto path = Split(r.path);
  bool path_matched = false;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (!Matches(route, path, r)) continue;
    if (route.method != r.method) {
      // The search goes on, since a later route may have the same path with the right method.
      path_matched = true;
      continue;
    }
    r.route = static_cast<int>(i);
    // Cleared first, so only this gate reaching its innermost step can admit the request; a
    // middleware that stops the chain leaves it false.
    r.admitted = false;
    route.gate(w, r);
    if (!r.admitted) return {};
    Admission a;
    std::visit([&a](const auto& handler) { a.run = &handler; }, route.handler);
    a.lane = route.lane;
    a.body_limit = route.body_limit;
    a.busy = route.busy ? &route.busy : nullptr;
    return a;
  }
  const Handler& fallback = path_matched ? method_not_allowed_ : not_found_;
  if (fallback) {
    fallback(w, r);
  } else {
    w.WriteHeader(path_matched ? 405 : 404);
  }
  return {};
}

void Mux::Serve(ResponseWriter& w, Request& r) const {
  const Admission a = Admit(w, r);
  // Lane, body limit and busy handler play no part here. When Admit has already replied, neither
  // branch runs.
  if (const auto* async = std::get_if<const AsyncHandler*>(&a.run)) {
    RunTask([&] { return (**async)(w, r); });
  } else if (const auto* handler = std::get_if<const Handler*>(&a.run)) {
    (**handler)(w, r);
  }
}

}  // namespace zandrel::http
