#include "agent/loop_collectors.h"

#include "agent/collectors.h"
#include "core/debug.h"
#include "core/env.h"
#include "host/files.h"
#include "host/load_average.h"

namespace qv {
namespace {

// A row that emits one call under its own name on the systems `when` accepts.
LoopCollector single(std::string name, LoopStage stage, bool (*when)(), Json (*fn)()) {
    return LoopCollector{name, stage, true, [name, when, fn](const LoopContext&, const LoopEmit& emit) {
                             if (when()) emit(name, fn);
                         }};
}

// A row kept in its place whose collector this build lacks.
LoopCollector absent(std::string name, LoopStage stage, bool into_sample = true) {
    return LoopCollector{std::move(name), stage, into_sample, {}};
}

bool not_windows() { return !is_windows(); }

}  // namespace

const std::vector<LoopCollector> LOOP_COLLECTORS = {
    single("load_average", LoopStage::before_registry, not_windows, load_average),
    single("handle_count", LoopStage::before_registry, is_windows, handle_count),
    single("file_handles_used", LoopStage::before_registry, not_windows, file_handles_used),
    single("file_handles_limit", LoopStage::before_registry, not_windows, file_handles_limit),
    absent("ping", LoopStage::after_registry),
    absent("ipv4", LoopStage::after_registry),
    absent("ipv6", LoopStage::after_registry),
    absent("snmp_metrics", LoopStage::after_registry),
    absent("packages_sync", LoopStage::after_collection, false),
};

void run_loop_collectors(LoopStage stage, const LoopContext& context, Json& sample, Json& telemetry,
                         const std::vector<LoopCollector>& table) {
    for (const auto& row : table) {
        if (row.stage != stage || !row.run) continue;
        row.run(context, [&](const std::string& name, const std::function<Json()>& collector) {
            Json result = _collect_with_telemetry(name, debug(name, collector), telemetry);
            if (row.into_sample) sample[name] = std::move(result);
        });
    }
}

}  // namespace qv
