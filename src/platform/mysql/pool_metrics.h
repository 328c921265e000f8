#pragma once
// The pools' counters in metrics::Default(), shared by every pool of the
// process; for the pools' own .cc files only.
#include "platform/metrics.h"
#include "platform/mysql/error.h"

namespace zandrel::mysql::detail {

struct PoolCounters {
  metrics::Counter& waits;             // Take calls that had to wait for a connection
  metrics::Histogram& wait_seconds;    // how long each of them waited
  metrics::Counter& statement_errors;  // statements that failed, as their callers see them,
                                       // duplicate keys apart
  metrics::Counter& duplicate_keys;    // statements the server refused as a duplicate key
                                       // (1062): for some statements the expected answer
  metrics::Counter& reconnects;        // connections opened in place of one found dead
};

// Counts one failed statement: a duplicate key apart from every other failure.
void CountFailure(const Error& e);

// Registered on first use.
const PoolCounters& Counters();

}  // namespace zandrel::mysql::detail
