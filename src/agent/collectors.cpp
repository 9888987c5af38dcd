/*
 * Runs the registered collectors for one stage of a cycle and gathers their results and timings.
 * run_collectors walks the table in order and decides from stage, local policy, configuration,
 * system and capability map what to run; the calls go through collect_with_telemetry, which turns
 * an exception into null plus an error record. bound_sample_size can then shrink the finished
 * sample, adding its errors to the same telemetry records. The table also yields the capability
 * list from which the single probe is built. The set of skips already logged is shared by all
 * calls and guarded by a mutex.
 */
#include "agent/collectors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/policy.h"
#include "core/text.h"
#include "host/cpu.h"
#include "host/fans.h"
#include "host/files.h"
#include "host/gpu.h"
#include "host/io.h"
#include "host/ip.h"
#include "host/load_average.h"
#include "host/memory.h"
#include "host/network.h"
#include "host/partitions.h"
#include "host/ping.h"
#include "host/ports.h"
#include "host/processes.h"
#include "host/temperatures.h"
#include "packages/packages.h"
#include "services/caddy.h"
#include "services/docker.h"
#include "services/fail2ban.h"
#include "services/nginx.h"
#include "services/postgresql.h"
#include "services/redis.h"
#include "snmp/snmp.h"
#include "storage/disk_health_windows.h"
#include "storage/raid_storage.h"
#include "storage/smart_storage.h"
#include "virt/proxmox.h"
#include "virt/qemu.h"

namespace qv {

// Holds addresses only, so it does not matter whether the descriptors in other source files are
// constructed before it. Code that reads through the pointers has to wait until static
// initialization is over.
const CollectorTable COLLECTORS = {
    // Every cycle, before the configured groups.
    &host::LOAD_AVERAGE_COLLECTOR,
    &host::HANDLE_COUNT_COLLECTOR,
    &host::FILE_HANDLES_COLLECTOR,
    // The groups the configuration switches on.
    &host::CPU_COLLECTOR,
    &host::MEMORY_COLLECTOR,
    &host::NETWORK_COLLECTOR,
    &host::PARTITIONS_COLLECTOR,
    &host::IO_COLLECTOR,
    &storage::SMART_STORAGE_COLLECTOR,
    &storage::RAID_STORAGE_COLLECTOR,
    &host::PROCESSES_COLLECTOR,
    &host::PORTS_COLLECTOR,
    &host::TEMPERATURES_COLLECTOR,
    &host::FANS_COLLECTOR,
    &host::NVIDIA_GPU_COLLECTOR,
    &services::REDIS_COLLECTOR,
    &services::NGINX_COLLECTOR,
    &services::DOCKER_COLLECTOR,
    &virt::QEMU_COLLECTOR,
    &services::FAIL2BAN_COLLECTOR,
    &services::CADDY_COLLECTOR,
    &services::POSTGRESQL_COLLECTOR,
    &virt::PROXMOX_COLLECTOR,
    &storage::DISK_HEALTH_COLLECTOR,
    // Reachability, public addresses, SNMP devices.
    &host::PING_COLLECTOR,
    &host::IPV4_COLLECTOR,
    &host::IPV6_COLLECTOR,
    &snmp::SNMP_COLLECTOR,
    // After the sample, with an uploader.
    &packages::PACKAGES_COLLECTOR,
};

CapabilityList registry_capabilities(const CollectorTable& table) {
    CapabilityList out;
    auto add = [&out](const Capability* cap) {
        if (!cap) return;
        // Compares addresses, not names: a capability shared by several collectors counts once
        // because they point to the same object. The first mention fixes its place in the list.
        for (const Capability* have : out)
            if (have == cap) return;
        out.push_back(cap);
    };
    for (const CollectorDescriptor* collector : table) {
        add(collector->gate);
        for (const Capability* cap : collector->reports) add(cap);
    }
    return out;
}

std::vector<ToolLine> registry_tool_lines(const CollectorTable& table) {
    std::vector<ToolLine> out;
    auto add = [&out](const ToolLine& line) {
        // An empty program means that the check has no tool on that system.
        if (line.program.empty()) return;
        for (const ToolLine& have : out)
            if (have.program == line.program && have.args == line.args && have.sudo == line.sudo) return;
        out.push_back(line);
    };
    auto add_checks = [&add](const Capability* cap) {
        if (!cap) return;
        // Both systems' tools are listed whatever system this build is for, so the result does not
        // depend on where it is produced.
        add(cap->posix.tool);
        add(cap->windows.tool);
    };
    for (const CollectorDescriptor* collector : table) {
        add_checks(collector->gate);
        for (const Capability* cap : collector->reports) add_checks(cap);
        for (const ToolLine& line : collector->tools) add(line);
    }
    return out;
}

namespace {

std::mutex g_skips_mutex;
// Entries are never removed, so a skip is logged once per process, even if the capability comes
// back and is lost again.
std::set<std::string> g_logged_capability_skips;

}  // namespace

namespace detail {

std::string capability_key_for(const std::string& config_key, const CollectorTable& table) {
    // A collector without a gate is passed over even when its key matches, so the search goes on
    // to a later one with the same key.
    for (const CollectorDescriptor* collector : table)
        if (collector->config_key == config_key && collector->gate) return std::string(collector->gate->name);
    return {};
}

bool is_capability_gated(const std::string& config_key, const Json& capabilities, const CollectorTable& table) {
    // Only a capability that is present and not set blocks a collector. An empty map, an ungated
    // key or a capability missing from the map lets it run.
    if (!capabilities.is_object() || capabilities.empty()) return false;
    const std::string key = capability_key_for(config_key, table);
    if (key.empty()) return false;
    auto it = capabilities.find(key);
    if (it == capabilities.end()) return false;
    return !is_set(*it);
}

bool denied_by_policy(const CollectorDescriptor& collector, const LocalPolicy& policy) {
    // The policy judges a collector by all its names together: configuration key, gate and
    // reported capabilities. One with no names at all cannot be denied by name.
    std::vector<std::string_view> names;
    if (!collector.config_key.empty()) names.push_back(collector.config_key);
    if (collector.gate) names.push_back(collector.gate->name);
    for (const Capability* cap : collector.reports) names.push_back(cap->name);
    // The package inventory leaves the host only when the policy lets it.
    if (collector.stage == Stage::after_sample && !policy.send_packages()) return true;
    return !names.empty() && !policy.group_allowed(names);
}

void log_policy_skip_once(const CollectorDescriptor& collector) {
    std::string name = collector.config_key.empty() ? std::string(collector.gate ? collector.gate->name : "")
                                                    : std::string(collector.config_key);
    {
        std::lock_guard<std::mutex> lock(g_skips_mutex);
        // The prefix keeps policy skips apart from capability skips in the shared set, so a group
        // skipped first for one reason and later for the other gets both lines. The lock is
        // released before logging.
        if (!g_logged_capability_skips.insert("policy:" + name).second) return;
    }
    log(fmt::format("Skipping '{}' collection: disabled by local policy", name), LogLevel::info);
}

void log_capability_skip_once(const std::string& config_key) {
    {
        std::lock_guard<std::mutex> lock(g_skips_mutex);
        if (!g_logged_capability_skips.insert(config_key).second) return;
    }
    log(fmt::format("Skipping '{}' collection: capability unavailable", config_key), LogLevel::info);
}

}  // namespace detail

Json collect_with_telemetry(const std::string& name, const std::function<Json()>& collector, Json& telemetry) {
    auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Rounds to two decimals: 12.3456 ms becomes 1234.56, then 1235, then 12.35.
        return std::round(ms * 100.0) / 100.0;
    };
    start_log_capture();
    try {
        Json result = collector();
        double duration = elapsed_ms();
        auto errors = stop_log_capture();
        Json record = Json::object();
        record["duration_ms"] = duration;
        if (!errors.empty()) record["errors"] = errors;
        // Replaces any earlier record of the same name. A run without captured errors has no
        // `errors` member.
        telemetry[name] = std::move(record);
        return result;
    } catch (const std::exception& e) {
        // The capture ends before the failure is logged below, so the exception's text enters the
        // record through emplace_back, after whatever the collector had logged itself.
        auto errors = stop_log_capture();
        errors.emplace_back(e.what());
        Json record = Json::object();
        record["duration_ms"] = elapsed_ms();
        record["errors"] = errors;
        telemetry[name] = std::move(record);
        log(fmt::format("Error collecting {}: {}", name, e.what()), LogLevel::error);
        return nullptr;
    } catch (...) {
        auto errors = stop_log_capture();
        errors.emplace_back("unknown error");
        Json record = Json::object();
        record["duration_ms"] = elapsed_ms();
        record["errors"] = errors;
        telemetry[name] = std::move(record);
        log(fmt::format("Error collecting {}: unknown error", name), LogLevel::error);
        return nullptr;
    }
}

void run_collectors(Stage stage, const CycleContext& cycle, Json& sample, Json& telemetry, const Json& capabilities,
                    const CollectorTable& table) {
    const Json& config = cycle.config;
    const bool into_sample = stage == Stage::sample;
    // Fetched once, so every collector of this run is judged by the same policy; without one,
    // nothing is denied.
    const std::shared_ptr<const LocalPolicy> policy = local_policy();
    for (const CollectorDescriptor* collector : table) {
        if (collector->stage != stage) continue;
        if (policy && detail::denied_by_policy(*collector, *policy)) {
            // A group that the configuration leaves off would not have run anyway, so its denial
            // is not worth a line.
            if (collector->config_key.empty() || is_set(config, std::string(collector->config_key)))
                detail::log_policy_skip_once(*collector);
            continue;
        }
        TargetPolicyScope targets(collector->configured_targets);
        // A time_budget of zero or less selects the default of 120 seconds.
        const double budget = collector->time_budget > 0 ? collector->time_budget : COLLECTOR_BUDGET_SECONDS;
        DeadlineScope scope(budget);
        // One warning line when the collector ran out of its time.
        struct OutOfTime {
            const CollectorDescriptor* collector;
            double budget;
            ~OutOfTime() {
                if (!current_deadline().passed() || exit_event.is_set()) return;
                std::string name = collector->config_key.empty() ? std::string("every-cycle collectors")
                                                                 : std::string(collector->config_key);
                log(fmt::format("Collection of '{}' stopped at its time limit of {:g} s", name, budget), LogLevel::warn);
            }
        } out_of_time{collector, budget};
        // The system, configuration key and capability checks further down are not applied to
        // these collectors; the policy check and the deadline above are. Each call they emit still
        // gets its own telemetry record.
        if (collector->emit) {
            // It reads its configuration itself.
            collector->emit(cycle, [&](const std::string& name, const std::function<Json()>& call) {
                Json result = collect_with_telemetry(name, call, telemetry);
                if (into_sample) sample[name] = std::move(result);
            });
            continue;
        }
        const std::string key(collector->config_key);
        // A collector without a key is left out entirely on other systems, whereas a configured
        // one goes on and reports null there.
        if (key.empty()) {
            if (!exists_on(collector->systems, BUILT_FOR)) continue;
        } else if (!is_set(config, key)) {
            continue;
        }
        // Gated collectors add neither sample keys nor telemetry, unlike a failed one, which
        // leaves null and an error record.
        if (!key.empty() && detail::is_capability_gated(key, capabilities, table)) {
            detail::log_capability_skip_once(key);
            continue;
        }
        // The conditional yields a temporary, copying the configured value, and the reference
        // keeps it alive until the rows are done.
        const Json& value = key.empty() ? Json::object() : config.at(key);
        // A configured collector of another system keeps its keys, as null.
        const bool here = exists_on(collector->systems, BUILT_FOR);
        for (const CollectorRow& row : collector->rows) {
            if (!row.collect) continue;
            // A group switched on with a plain `true` has no options to pass, so its rows receive
            // null, as do rows that take none.
            const Json options = (row.takes_options && value.is_object()) ? value : Json(nullptr);
            const std::string name(row.sample_key);
            // Captures row and options by reference, which holds because the call is made within
            // this iteration.
            std::function<Json()> call = [&row, &options, here]() -> Json {
                return here ? row.collect(options) : Json(nullptr);
            };
            if (!row.label.empty()) call = debug(std::string(row.label), call);
            Json result = collect_with_telemetry(name, call, telemetry);
            if (into_sample) sample[name] = std::move(result);
        }
    }
}

namespace {

// Members of the sample that are not a collector's record.
bool is_static_member(const std::string& key) {
    // These members count towards the total in bound_sample_size but are not dropped, so a sample
    // can stay over the limit when they alone exceed it.
    static const std::set<std::string> names = {"version",     "uname",      "boot_time", "capabilities",
                                                "capability_reasons", "user_context", "machine_id", "ts",
                                                "_telemetry", "running_time"};
    return names.count(key) != 0;
}

}  // namespace

std::vector<std::string> bound_sample_size(Json& sample, Json& telemetry, std::size_t max_bytes) {
    std::vector<std::string> dropped;
    if (!sample.is_object()) return dropped;
    // Each member costs its quoted key, a colon and a comma besides its value.
    std::vector<std::pair<std::string, std::size_t>> sizes;
    // Starts with the two braces. A comma is counted for the last member too, so the total errs
    // one byte high: {"a":1} takes 7 bytes and counts as 2 + 3 + 2 + 1 = 8.
    std::size_t total = 2;
    for (const auto& [key, value] : sample.items()) {
        std::size_t size = serialized_size(Json(key)) + 2 + serialized_size(value);
        total += size;
        if (!is_static_member(key) && !value.is_null()) sizes.emplace_back(key, size);
    }
    // Largest first, so that few records are lost before the sample fits.
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [key, size] : sizes) {
        if (total <= max_bytes) break;
        sample[key] = nullptr;
        // The key stays and its value shrinks to the four bytes of null. For "cpu" with a value of
        // 1000 bytes, size is 5 + 2 + 1000 = 1007, the new cost is 11 and the total falls by 996.
        total -= size - (serialized_size(Json(key)) + 2 + 4);
        std::string message =
            fmt::format("Sample too large: '{}' ({} bytes) dropped to keep the sample within {} bytes",
                        log_safe(key, 200), size,
                        max_bytes);
        log(message, LogLevel::error);
        if (!telemetry.is_object()) telemetry = Json::object();
        // Extends the record that collect_with_telemetry made, keeping its duration, or creates
        // one if there is none.
        Json& record = telemetry[key];
        if (!record.is_object()) record = Json::object();
        if (!record.contains("errors") || !record["errors"].is_array()) record["errors"] = Json::array();
        record["errors"].push_back(message);
        dropped.push_back(key);
    }
    return dropped;
}

void collect_metrics(const Json& config, Json& sample, Json& telemetry, const Json& capabilities,
                     const CollectorTable& table) {
    run_collectors(Stage::sample, CycleContext{config, {}}, sample, telemetry, capabilities, table);
}

PermissionProbe& get_permissions() {
    // Constructed on the first call, once even if several threads arrive together. That call must
    // not come from another static initializer, since COLLECTORS might still be empty then.
    static PermissionProbe probe(registry_capabilities());
    return probe;
}

void print_capabilities_banner() { print_capabilities_banner(get_permissions()); }

}  // namespace qv
