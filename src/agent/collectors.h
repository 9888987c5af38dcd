#pragma once
// The collector registry: every collector's descriptor, in the order the
// collectors run and their keys enter the sample, and the telemetry wrapper
// around every collector call. The capability list of the probe, the tool
// lines of the sudo rules and the README's capability table derive from it.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "capabilities/permissions.h"
#include "core/collector.h"
#include "core/json.h"

namespace qv {

class LocalPolicy;

using CollectorTable = std::vector<const CollectorDescriptor*>;

// Seconds a collector's whole run may take in one cycle unless its
// descriptor states its own time_budget.
inline constexpr double COLLECTOR_BUDGET_SECONDS = 120.0;
// Seconds the collection of one cycle (both stages) may take: half the
// service watchdog's 30 minutes, whatever the configuration lists.
inline constexpr double CYCLE_BUDGET_SECONDS = 900.0;
// Largest serialized sample: past it the largest collector records are
// replaced by null, each with an error line.
inline constexpr std::size_t MAX_SAMPLE_BYTES = 4u << 20;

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
// (except at Stage::after_sample), records into `telemetry`. Each collector
// runs under a deadline of its time budget (within any deadline already in
// force on the thread); one that runs out logs a warning line.
void run_collectors(Stage stage, const CycleContext& cycle, Json& sample, Json& telemetry, const Json& capabilities,
                    const CollectorTable& table = COLLECTORS);

// Keeps the serialized `sample` within `max_bytes`: while it is larger, its
// largest member other than the static data is replaced by null, with an
// error line in the log and in telemetry[name]["errors"]. Returns the keys
// replaced.
std::vector<std::string> bound_sample_size(Json& sample, Json& telemetry, std::size_t max_bytes = MAX_SAMPLE_BYTES);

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
// Whether the local policy keeps the collector from running: a name of it
// (configuration key, capability) denied or not allowed, or the package
// inventory while the policy forbids sending it.
bool denied_by_policy(const CollectorDescriptor& collector, const LocalPolicy& policy);
void log_policy_skip_once(const CollectorDescriptor& collector);
}  // namespace detail

}  // namespace qv
