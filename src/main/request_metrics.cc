/*
 * Turns each completed request into one counter increment and one duration sample. Observe reduces
 * the request to a route index, a method index and a status, packs them into an integer key and
 * uses it to find the series in two maps filled on first use. The bounds put on all three parts
 * keep both the maps and the label sets finite.
 */
#include "main/request_metrics.h"

#include <array>
#include <string_view>

namespace zandrel::app {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"};
constexpr std::size_t kOtherMethod = kMethods.size();

// The match is exact and case-sensitive: "GET" gives 0, "get" gives kOtherMethod.
std::size_t MethodIndex(std::string_view method) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kOtherMethod;
}

std::string MethodLabel(std::size_t index) {
  return index < kMethods.size() ? std::string(kMethods[index]) : "other";
}

// Route from bit 32, method from bit 16, status in the low 16 bits: route 2, POST (2) and 201 give
// 8590065865. The narrowing cast stops a negative status from spilling into the upper fields.
std::uint64_t Key(std::size_t route, std::size_t method, int status) {
  return (static_cast<std::uint64_t>(route) << 32) | (static_cast<std::uint64_t>(method) << 16) |
         static_cast<std::uint16_t>(status);
}

}  // namespace

RequestMetrics::RequestMetrics(const http::Mux& mux, metrics::Registry& registry)
    : requests_(registry.AddCounter("zandrel_http_requests_total",
                                    "HTTP requests answered, by route, method and status",
                                    {"route", "method", "status"})),
      duration_(registry.AddHistogram(
          "zandrel_http_request_duration_seconds",
          "Time from a request's first byte to its reply, by route and method",
          {"route", "method"})) {
  // Taking slot 0 first shifts the patterns by one, so mux route i has its label at i + 1.
  routes_.push_back("other");
  for (std::size_t i = 0; i < mux.RouteCount(); ++i) routes_.push_back(mux.RoutePattern(i));
}

void RequestMetrics::Observe(const http::Completion& c) {
  // With three routes the table has four labels: route 2 maps to 3, while -1 and 3 both map to 0,
  // "other".
  const std::size_t route =
      c.route >= 0 && static_cast<std::size_t>(c.route) + 1 < routes_.size() ? c.route + 1 : 0;
  const std::size_t method = MethodIndex(c.method);
  const int status = c.status >= 0 && c.status <= 999 ? c.status : 0;

  metrics::Counter* counter = nullptr;
  metrics::Histogram* histogram = nullptr;
  {
    std::lock_guard lock(cache_mutex_);
    // The lookup inserts a null pointer for a new key, and the reference lets the branch below
    // fill that same slot.
    metrics::Counter*& cached_counter = counters_[Key(route, method, status)];
    if (cached_counter == nullptr) {
      cached_counter =
          &requests_.With({routes_[route], MethodLabel(method), std::to_string(status)});
    }
    counter = cached_counter;
    // Durations carry no status label, so 0 stands in its place and replies of every status share
    // one histogram.
    metrics::Histogram*& cached_histogram = histograms_[Key(route, method, 0)];
    if (cached_histogram == nullptr) {
      cached_histogram = &duration_.With({routes_[route], MethodLabel(method)});
    }
    histogram = cached_histogram;
  }
  counter->Inc();
  histogram->Observe(std::chrono::duration<double>(c.elapsed).count());
}

}  // namespace zandrel::app
