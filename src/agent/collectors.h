#pragma once
// The collector registry: which collector groups run in a cycle, under which
// sample keys, and the telemetry wrapper around every collector call.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"

namespace qv {

// A collector as the registry calls it. `options` is the group's configuration
// object for rows that take options, null otherwise.
using CollectorFn = std::function<Json(const Json& options)>;

struct CollectorRow {
    std::string sample_key;
    std::string label;    // name in timing lines
    bool takes_options;
    CollectorFn collect;  // empty: not part of this build
};

struct CollectorGroup {
    std::string config_key;
    std::vector<CollectorRow> rows;
};

// The fixed table, in the order collectors run and their keys enter the sample.
extern const std::vector<CollectorGroup> COLLECTORS;

// Group keys whose gating capability has another name.
std::string _capability_key_for(const std::string& config_key);
bool _is_capability_gated(const std::string& config_key, const Json& capabilities);
void _log_capability_skip_once(const std::string& config_key);

// Calls `collector`, records telemetry[name] ({duration_ms, errors}) and
// returns its result, or null when it failed. Never throws.
Json _collect_with_telemetry(const std::string& name, const std::function<Json()>& collector, Json& telemetry);

// Runs every configured, ungated group of `table` in order.
void collect_metrics(const Json& config, Json& sample, Json& telemetry, const Json& capabilities,
                     const std::vector<CollectorGroup>& table = COLLECTORS);

}  // namespace qv
