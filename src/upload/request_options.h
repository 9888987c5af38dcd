#pragma once
// The upload settings a configuration carries (its request_options) and the
// configuration the uploader starts with.
#include "core/json.h"

namespace qv::upload {

// What a configuration's request_options fall back to.
inline constexpr int DEFAULT_TIMEOUT = 5;
inline constexpr int DEFAULT_RETRY = 3;
inline constexpr int DEFAULT_RETRY_INTERVAL = 5;

// Ranges the configuration's numbers are clamped to.
inline constexpr double MAX_TIMEOUT = 300.0;
inline constexpr double MIN_TIMEOUT = 0.1;
inline constexpr int MAX_RETRY = 100;
inline constexpr int MAX_RETRY_INTERVAL = 3600;

// Effective upload settings of a configuration's request_options; members
// that are missing, not numbers, negative (or, for timeout, zero) fall back
// to DEFAULT_TIMEOUT, DEFAULT_RETRY and DEFAULT_RETRY_INTERVAL; the others
// are clamped to MIN_TIMEOUT .. MAX_TIMEOUT, MAX_RETRY and MAX_RETRY_INTERVAL.
// retry and retry_interval keep their JSON number type where in range (log
// lines show them as they came).
struct RequestOptions {
    double timeout = DEFAULT_TIMEOUT;
    Json retry = DEFAULT_RETRY;
    Json retry_interval = DEFAULT_RETRY_INTERVAL;
};
RequestOptions request_options_of(const Json& config);

// The configuration in use before the API has sent one: "enabled" null (not
// known yet) and the default request_options.
Json initial_config();

}  // namespace qv::upload
