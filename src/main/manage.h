#pragma once
// The management listener's route table and the process-wide gauges it
// shows. The listener itself is started by ManageListen (listen.h).
#include "platform/http/router.h"

namespace zandrel::app {

// GET /healthz/live, /healthz/ready, /metrics and /openapi.yaml, without a
// token; the readiness check and the metrics run on the worker lane.
http::Mux NewManageRouter();

// Adds to metrics::Default() what no request moves: the build, the live
// tokens, the pool's connections in use and idle (read when rendered), and
// the database and audit counters at zero. Called once during start-up.
void RegisterMetrics();

}  // namespace zandrel::app
