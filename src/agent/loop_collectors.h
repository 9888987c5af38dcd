#pragma once
// The loop's own collectors: figures every cycle carries outside the
// registry's collector groups and its capability gating. Each row is run
// through the same telemetry wrapper as the registry's rows.
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qv {

class Synchronizer;

// Where in the cycle a row runs.
enum class LoopStage {
    before_registry,   // load average, file handles / handle count
    after_registry,    // reachability, public addresses, SNMP
    after_collection,  // package synchronisation (only with an uploader)
};

// What a row sees of the cycle.
struct LoopContext {
    const Json& config;
    Synchronizer* synchronizer;  // null in dry-run mode
};

// Runs `collector` through the telemetry wrapper under `name`; the result
// goes into the sample under the same name when the row says so.
using LoopEmit = std::function<void(const std::string& name, const std::function<Json()>& collector)>;

struct LoopCollector {
    std::string name;
    LoopStage stage;
    bool into_sample;  // false: only the telemetry entry is kept
    // true: each call gets a timing line under the name it is emitted with;
    // false: the collector times itself under its own label, or not at all.
    bool timed;
    // Emits the row's calls for this configuration (none, one or several).
    // Empty: not part of this build.
    std::function<void(const LoopContext&, const LoopEmit&)> run;
};

// The fixed table, in the order the rows run.
extern const std::vector<LoopCollector> LOOP_COLLECTORS;

// Runs the rows of `stage` in table order, storing results in `sample` and
// telemetry records in `telemetry`.
void run_loop_collectors(LoopStage stage, const LoopContext& context, Json& sample, Json& telemetry,
                         const std::vector<LoopCollector>& table = LOOP_COLLECTORS);

}  // namespace qv
