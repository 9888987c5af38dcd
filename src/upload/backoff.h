#pragma once
// How long the uploader waits between attempts and how long one attempt may
// take.
#include "core/json.h"

namespace qv::upload {

// Shortest wait after a failed attempt, whatever retry_interval says.
inline constexpr double MIN_BACKOFF = 1.0;
// Longest wait handed to a condition variable (keeps the duration arithmetic
// finite for absurd configured values).
inline constexpr double MAX_WAIT_SECONDS = 1e7;
// A request may not hold its thread for ever, even when the server keeps
// trickling bytes: the whole exchange is bounded by this many times the
// per-operation time-out, and by at least MIN_TOTAL_SECONDS.
inline constexpr double TOTAL_TIMEOUT_FACTOR = 20.0;
inline constexpr double MIN_TOTAL_SECONDS = 120.0;

// Seconds to wait after failed attempt number `attempt` (1, 2, ...):
// `attempt` times `retry_interval`, at least `min_backoff`. An integer while
// the product is one that fits, so that log lines show "10", not "10.0".
Json backoff_wait(const Json& retry_interval, int attempt, double min_backoff);

// Seconds one whole exchange may take when each operation may take `timeout`.
double total_timeout(double timeout);

}  // namespace qv::upload
