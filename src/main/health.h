#pragma once
// The management listener's handlers: liveness, readiness, the metrics and
// the API document. None needs a token; the listener is for loopback or a
// management network only.
#include <chrono>
#include <string>

#include "platform/http/types.h"
#include "platform/task.h"

namespace zandrel::app {

// Longest a readiness check waits for the database.
inline constexpr std::chrono::milliseconds kReadyBound{1000};

// GET /healthz/live: 200 {"status":"live"} while the process serves.
void Live(http::ResponseWriter& w, http::Request& r);

// GET /healthz/ready: 200 {"status":"ready"} when `select 1` through the
// agent's pool answered within kReadyBound, else 503
// {"status":"unready","reason":...} with the reason "database unreachable" or
// "no free connection". A coroutine: it waits without holding its thread.
Task<void> Ready(http::ResponseWriter& w, http::Request& r);

// GET /metrics: metrics::Default() in the text exposition format.
void Metrics(http::ResponseWriter& w, http::Request& r);

// GET /openapi.yaml: the API document embedded at build time.
void OpenApi(http::ResponseWriter& w, http::Request& r);

// The readiness check itself: empty when the database answered `select 1`
// within `bound`, else the reason. One coroutine runs the statement, through
// the pool share of the caller's I/O thread, and each check races it against
// a timer of its own. A check that finds one running on its thread waits for
// that one (at most `bound` from its own call) instead of starting another,
// so a database that hangs holds at most one connection per thread.
Task<std::string> ProbeDatabase(std::chrono::milliseconds bound);

}  // namespace zandrel::app
