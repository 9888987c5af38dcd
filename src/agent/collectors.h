#pragma once
// The collector registry: every collector's descriptor, in the order the
// collectors run and their keys enter the sample, and the telemetry wrapper
// around every collector call. The capability list of the probe, the tool
// lines of the sudo rules and the README's capability table derive from it.
#include <functional>
#include <string>
#include <vector>

#include "capabilities/permissions.h"
#include "core/collector.h"
#include "core/json.h"

namespace qv {

using CollectorTable = std::vector<const CollectorDescriptor*>;

// The registry, one row per collector, in run order.
extern const CollectorTable COLLECTORS;

// Every capability the collectors of `table` gate on or report, each once.
CapabilityList registry_capabilities(const CollectorTable& table = COLLECTORS);

// Every command line the collectors of `table` and their capabilities'
// checks may run, each once, in registry order.
std::vector<ToolLine> registry_tool_lines(const CollectorTable& table = COLLECTORS);

// Calls `collector`, records telemetry[name] ({duration_ms, errors}) and
// returns its result, or null when it failed. Never throws.
Json collect_with_telemetry(const std::string& name, const std::function<Json()>& collector, Json& telemetry);

// Runs, in table order, every collector of `stage` that the configuration
// switches on (or that runs every cycle on this system) and whose gating
// capability is not false in `capabilities`. Results go into `sample`
// (except at Stage::after_sample), records into `telemetry`.
void run_collectors(Stage stage, const CycleContext& cycle, Json& sample, Json& telemetry, const Json& capabilities,
                    const CollectorTable& table = COLLECTORS);

// The sample stage for a configuration, without an uploader.
void collect_metrics(const Json& config, Json& sample, Json& telemetry, const Json& capabilities,
                     const CollectorTable& table = COLLECTORS);

// The single capability probe of the process, over the registry's
// capabilities (created, and so probed, on first use).
PermissionProbe& get_permissions();
// Prints the banner for the single probe's current map to standard output.
void print_capabilities_banner();

namespace detail {
// The capability that gates the collector of a configuration key; empty: none.
std::string capability_key_for(const std::string& config_key, const CollectorTable& table = COLLECTORS);
// Whether that collector must be skipped: its capability is in the map and false.
bool is_capability_gated(const std::string& config_key, const Json& capabilities,
                         const CollectorTable& table = COLLECTORS);
// Logs the skip of a collector the first time only.
void log_capability_skip_once(const std::string& config_key);
}  // namespace detail

}  // namespace qv
