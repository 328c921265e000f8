/*
 * Builds the route table that the management listener serves and registers the series its /metrics
 * page shows. Apart from the build gauge, which is set once, the gauges registered here hold
 * callbacks, so their values are read when the gauge is evaluated, not pushed by the code that
 * changes them. Registration happens during start-up whether or not a management address is
 * configured, while the table is built only when one is.
 */
#include "main/manage.h"

#include <string>

#include "function/credential_post.h"
#include "global/build_info.h"
#include "main/health.h"
#include "platform/metrics.h"
#include "platform/mysql/types.h"
#include "platform/process_metrics.h"
#include "security/token.h"
#include "store/audit.h"
#include "store/db.h"

namespace zandrel::app {

http::Mux NewManageRouter() {
  using http::Lane;
  http::RouteOptions inline_lane;
  inline_lane.lane = Lane::kInline;
  inline_lane.body_limit = 0;
  // The scrape reads every gauge, some under their module's lock: off the
  // I/O thread.
  http::RouteOptions worker_lane = inline_lane;
  // Copied from inline_lane after body_limit was set, so the two option sets differ in the lane
  // alone.
  worker_lane.lane = Lane::kWorker;
  http::Mux mux;
  mux.SetNotFound([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    w.Write(R"({"error":"not found"})");
  });
  mux.Handle("GET", "/healthz/live", Live, inline_lane);
  mux.Handle("GET", "/healthz/ready", http::AsyncHandler(Ready), inline_lane);
  mux.Handle("GET", "/metrics", Metrics, worker_lane);
  mux.Handle("GET", "/openapi.yaml", OpenApi, inline_lane);
  return mux;
}

void RegisterMetrics() {
  metrics::Registry& r = metrics::Default();
  // The value says nothing; the version is carried by the label.
  r.AddGauge("zandrel_build_info", "The running build; always 1", {"version"})
      .With({std::string(global::Version)})
      .Set(1);
  r.AddGaugeCallback("zandrel_tokens_live", "Access tokens issued and not yet expired",
                     [] { return static_cast<double>(security::LiveTokens()); });
  r.AddGaugeCallback("zandrel_db_connections_in_use", "Database connections leased to requests",
                     [] {
                       // Both numbers come from one snapshot: 10 open and 4 idle give 6 in use.
                       // Two calls could mix different moments and even yield a negative count.
                       const mysql::Stats s = store::CurrentStats();
                       return static_cast<double>(s.open - s.idle);
                     });
  // Each callback takes a snapshot of its own, so in one scrape the gauges may not add up exactly.
  r.AddGaugeCallback("zandrel_db_connections_idle", "Database connections open and unused",
                     [] { return static_cast<double>(store::CurrentStats().idle); });
  r.AddGaugeCallback(
      "zandrel_db_connections_max",
      "Database connections the pools may open (each I/O thread has its share; 0 until the "
      "first request)",
      [] { return static_cast<double>(store::CurrentStats().max_open); });
  r.AddGaugeCallback("zandrel_db_transactions_open", "Database transactions open",
                     [] { return static_cast<double>(store::CurrentStats().transactions); });
  r.AddGaugeCallback(
      "zandrel_db_transactions_max",
      "Database transactions the pools let be open at once (the rest of the connections stay "
      "for reads)",
      [] { return static_cast<double>(store::CurrentStats().max_transactions); });
  metrics::AddProcessMetrics(r);
  mysql::RegisterMetrics();
  store::audit::RegisterAuditMetrics();
  function::RegisterCredentialPostMetrics();
}

}  // namespace zandrel::app
