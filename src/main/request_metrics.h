#pragma once
// Counts the replies of one server by route, method and status, and times
// them by route and method:
//   zandrel_http_requests_total{route,method,status}
//   zandrel_http_request_duration_seconds{route,method}
// (the time from a request's first byte until its reply is ready to write)
// The route label is the matched route's pattern ("/api/rest/.../users/{id}"),
// "other" for a request no route took (404, 405, 301, a request the server
// refused before routing); methods outside the standard ones are "other", so
// clients cannot grow the label sets.
//
// Threads: Observe runs on the I/O threads of the server it is given to
// (ServerOptions::completed), several at once; its series are looked up in a
// cache of its own under a lock held for the lookup alone (no allocation
// once a series exists), and counted outside it.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/metrics.h"

namespace zandrel::app {

class RequestMetrics {
 public:
  // `mux` names the routes; the series go into `registry`.
  explicit RequestMetrics(const http::Mux& mux, metrics::Registry& registry = metrics::Default());

  void Observe(const http::Completion& c);

 private:
  std::vector<std::string> routes_;  // label per route index + 1; [0] is "other"
  metrics::CounterFamily& requests_;
  metrics::HistogramFamily& duration_;
  // Keyed by route, method and status (Key()); only touched by Observe,
  // under cache_mutex_.
  std::mutex cache_mutex_;
  std::unordered_map<std::uint64_t, metrics::Counter*> counters_;
  std::unordered_map<std::uint64_t, metrics::Histogram*> histograms_;
};

}  // namespace zandrel::app
