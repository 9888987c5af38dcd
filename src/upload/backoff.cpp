/*
 * Computes the uploader's waits and time limits, staying in integers while the product fits 64
 * bits and turning to double beyond that.
 */
#include "upload/backoff.h"

#include <algorithm>
#include <cstdint>

namespace qv::upload {
namespace {

Json multiply(const Json& unit, int n) {
    bool fits = unit.is_number_integer() && !(unit.is_number_unsigned() && unit.get<std::uint64_t>() > INT64_MAX);
    if (fits) {
        auto u = unit.get<std::int64_t>();
        // Dividing the limit first tests for overflow without causing it.
        if (u <= INT64_MAX / std::max(n, 1)) return Json(u * n);
    }
    return Json(unit.get<double>() * n);
}

}  // namespace

Json backoff_wait(const Json& retry_interval, int attempt, double min_backoff) {
    Json wait = multiply(retry_interval, attempt);
    if (wait.get<double>() < min_backoff) wait = min_backoff;
    return wait;
}

// With a time-out of 5, 20 * 5 = 100 is below the floor and gives 120; a time-out of 10 gives 200.
double total_timeout(double timeout) { return std::max(MIN_TOTAL_SECONDS, TOTAL_TIMEOUT_FACTOR * timeout); }

}  // namespace qv::upload
