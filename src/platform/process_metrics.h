#pragma once
// The standard process series of the Prometheus text format, read from the
// kernel when the metrics are rendered: process_start_time_seconds,
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds and process_max_fds.
#include "platform/metrics.h"

namespace zandrel::metrics {

// Adds them to `registry`; call once, during start-up. They read only
// /proc/self, which a service confined to its own process entries can see.
void AddProcessMetrics(Registry& registry);

}  // namespace zandrel::metrics
