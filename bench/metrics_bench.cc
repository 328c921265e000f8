// The cost the request metrics add to every reply: one Observe on a series
// already cached (the common case) and a scrape of the registry.
//   ./build/bench/zandrel_bench --benchmark_filter=Metrics
#include <benchmark/benchmark.h>

#include "main/request_metrics.h"
#include "main/routes.h"

namespace zandrel {
namespace {

http::Mux SixRoutes() {
  std::vector<app::Router> table;
  for (const char* p : {"/v1/security/authentication/token", "/api/rest/aaaa/v1/security/roles",
                        "/api/rest/aaaa/v1/security/users/{id}", "/api/rest/aaaa/v1/security/users",
                        "/api/rest/aaaa/v1/security/roles/{id}", "/test"}) {
    table.push_back({"GET", p, [](http::ResponseWriter&, http::Request&) {}, {}});
  }
  return app::NewRouter(table);
}

// A 404: route "other", the most frequent reply of a scan.
void BM_MetricsObserveNotFound(benchmark::State& state) {
  const http::Mux mux = SixRoutes();
  metrics::Registry registry;
  app::RequestMetrics m(mux, registry);
  http::Completion c;
  c.method = "GET";
  c.status = 404;
  c.elapsed = std::chrono::microseconds(180);
  for (auto _ : state) m.Observe(c);
}
BENCHMARK(BM_MetricsObserveNotFound);

void BM_MetricsRender(benchmark::State& state) {
  const http::Mux mux = SixRoutes();
  metrics::Registry registry;
  app::RequestMetrics m(mux, registry);
  http::Completion c;
  for (int route = -1; route < 6; ++route) {
    for (int status : {200, 401, 404, 500}) {
      c.route = route;
      c.method = "GET";
      c.status = status;
      m.Observe(c);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(registry.Render());
}
BENCHMARK(BM_MetricsRender);

}  // namespace
}  // namespace zandrel
