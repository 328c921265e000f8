/*
 * Registers the database metrics in the process-wide registry and counts failed statements into
 * them. The counters are reached through Counters(), whose first call does the registration, so
 * RegisterMetrics() only makes that call early and the metrics exist before the first wait or
 * failure.
 */
#include "platform/mysql/pool_metrics.h"

#include "platform/mysql/types.h"

namespace zandrel::mysql {
namespace detail {

// The entries fill PoolCounters by position, so their order must match its fields: two counters
// swapped here would still compile and count into each other.
const PoolCounters& Counters() {
  static const PoolCounters counters = [] {
    metrics::Registry& r = metrics::Default();
    return PoolCounters{
        r.AddCounter("zandrel_db_connection_waits_total",
                     "Requests for a database connection that had to wait for one")
            .With(),
        r.AddHistogram("zandrel_db_connection_wait_seconds",
                       "Time spent waiting for a free database connection", {},
                       {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30})
            .With(),
        r.AddCounter("zandrel_db_statement_errors_total",
                     "Database statements that failed, duplicate keys apart")
            .With(),
        r.AddCounter("zandrel_db_duplicate_keys_total",
                     "Database statements refused as a duplicate key (1062), which some routes "
                     "expect as an answer")
            .With(),
        r.AddCounter("zandrel_db_reconnects_total",
                     "Database connections opened in place of one found dead")
            .With()};
  }();
  return counters;
}

// Each call moves exactly one of the two counters.
void CountFailure(const Error& e) {
  (e.DuplicateKey() ? Counters().duplicate_keys : Counters().statement_errors).Inc();
}

}  // namespace detail

void RegisterMetrics() { (void)detail::Counters(); }

}  // namespace zandrel::mysql
