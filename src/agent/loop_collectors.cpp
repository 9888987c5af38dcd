/*
 * Builds the table of collectors that run in each stage and the loop that runs them. A row gets
 * the context and an emit callback, decides from the platform, configuration or synchronizer
 * whether to call it, and passes a name with a closure. The callback, made in run_loop_collectors,
 * sends the closure through the telemetry wrapper and may store its result in the sample. Rows
 * share no state beyond that context and the two output objects.
 */
#include "agent/loop_collectors.h"

#include "agent/collectors.h"
#include "core/debug.h"
#include "core/env.h"
#include "host/files.h"
#include "host/ip.h"
#include "host/load_average.h"
#include "host/ping.h"
#include "packages/packages.h"
#include "snmp/snmp.h"
#include "upload/synchronizer.h"

namespace qv {
namespace {

// A row that emits one call under its own name on the systems `when` accepts.
LoopCollector single(std::string name, LoopStage stage, bool (*when)(), Json (*fn)()) {
    // The platform test runs inside the row, so on a system that `when` rejects the row stays in
    // the table but emits nothing, leaving no key in the sample rather than a null.
    return LoopCollector{name, stage, true, true, [name, when, fn](const LoopContext&, const LoopEmit& emit) {
                             if (when()) emit(name, fn);
                         }};
}

bool not_windows() { return !is_windows(); }

}  // namespace

const std::vector<LoopCollector> LOOP_COLLECTORS = {
    single("load_average", LoopStage::before_registry, not_windows, load_average),
    single("handle_count", LoopStage::before_registry, is_windows, handle_count),
    single("file_handles_used", LoopStage::before_registry, not_windows, file_handles_used),
    single("file_handles_limit", LoopStage::before_registry, not_windows, file_handles_limit),
    LoopCollector{"ping", LoopStage::after_registry, true, false,
                  [](const LoopContext& c, const LoopEmit& emit) {
                      if (!is_set(c.config, "ping") || !c.config["ping"].is_object()) return;
                      for (const auto& [region, host] : c.config["ping"].items()) {
                          // Each region becomes its own call: a region "eu" is emitted as
                          // "ping_eu". The closure holds its own copy of the host.
                          emit("ping_" + region, [host = host] {
                              // A host that is not a string still emits its name, with null as the
                              // collector's result.
                              return host.is_string() ? tcp_ping(host.get<std::string>()) : Json(nullptr);
                          });
                      }
                  }},
    LoopCollector{"ipv4", LoopStage::after_registry, true, false,
                  [](const LoopContext& c, const LoopEmit& emit) {
                      if (is_set(c.config, "ipv4")) emit("ipv4", [] { return get_ip(false); });
                  }},
    LoopCollector{"ipv6", LoopStage::after_registry, true, false,
                  [](const LoopContext& c, const LoopEmit& emit) {
                      if (is_set(c.config, "ipv6")) emit("ipv6", [] { return get_ip(true); });
                  }},
    LoopCollector{"snmp_metrics", LoopStage::after_registry, true, false,
                  [](const LoopContext& c, const LoopEmit& emit) {
                      if (!is_set(c.config, "snmp_targets")) return;
                      emit("snmp_metrics", [targets = c.config["snmp_targets"]] { return snmp_metrics(targets); });
                  }},
    LoopCollector{"packages_sync", LoopStage::after_collection, false, false,
                  [](const LoopContext& c, const LoopEmit& emit) {
                      Synchronizer* sync = c.synchronizer;
                      if (!sync) return;
                      // The context is captured by reference, so this closure must not outlive the
                      // row's call. Its null result is discarded because the row has into_sample
                      // false.
                      emit("packages_sync", [&c, sync] {
                          packages_sync(c.config, [sync](const Json& data) { return sync->send_packages(data); });
                          return Json(nullptr);
                      });
                  }},
};

void run_loop_collectors(LoopStage stage, const LoopContext& context, Json& sample, Json& telemetry,
                         const std::vector<LoopCollector>& table) {
    for (const auto& row : table) {
        // Calling an empty std::function would throw, so a row without `run` is skipped here.
        if (row.stage != stage || !row.run) continue;
        row.run(context, [&](const std::string& name, const std::function<Json()>& collector) {
            // For timed rows the debug wrapper sits inside the telemetry wrapper, and both use the
            // emitted name, not the row's.
            Json result = row.timed ? _collect_with_telemetry(name, debug(name, collector), telemetry)
                                    : _collect_with_telemetry(name, collector, telemetry);
            // Assignment by name means a later result replaces an earlier one under the same key.
            if (row.into_sample) sample[name] = std::move(result);
        });
    }
}

}  // namespace qv
