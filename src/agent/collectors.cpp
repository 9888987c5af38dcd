#include "agent/collectors.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/debug.h"
#include "host/cpu.h"
#include "host/fans.h"
#include "host/gpu.h"
#include "host/io.h"
#include "host/memory.h"
#include "host/network.h"
#include "host/partitions.h"
#include "host/ports.h"
#include "host/processes.h"
#include "host/temperatures.h"
#include "storage/disk_health_windows.h"
#include "storage/raid_storage.h"
#include "storage/smart_storage.h"
#include "virt/proxmox.h"
#include "virt/qemu.h"
#include "services/caddy.h"
#include "services/docker.h"
#include "services/fail2ban.h"
#include "services/nginx.h"
#include "services/postgresql.h"
#include "services/redis.h"

namespace qv {
namespace {

// A row whose collector takes no options.
CollectorRow plain(std::string key, std::string label, Json (*fn)()) {
    return CollectorRow{std::move(key), std::move(label), false, [fn](const Json&) { return fn(); }};
}

// A row whose collector takes options through a typed struct built from the
// configuration object (which rejects members the collector does not know).
template <class Options>
CollectorRow with_options(std::string key, std::string label, Json (*fn)(const Options&)) {
    return CollectorRow{std::move(key), std::move(label), true, [fn](const Json& options) {
                            return fn(options.is_object() ? Options::from_json(options) : Options{});
                        }};
}

std::mutex g_skips_mutex;
std::set<std::string> _logged_capability_skips;

}  // namespace

const std::vector<CollectorGroup> COLLECTORS = {
    {"cpu",
     {plain("cpu", "cpu_data", cpu_data), plain("cpu_usage", "cpu_usage", cpu_usage),
      plain("cpu_model", "cpu_model", cpu_model), plain("cpu_count", "cpu_count", cpu_count)}},
    {"memory", {plain("memory", "memory", memory), plain("swap", "swap", swap)}},
    {"network", {plain("network", "network", network)}},
    {"partitions",
     {plain("partitions_metadata", "partitions_metadata", partitions_metadata),
      plain("partitions_usage", "partitions_usage", partitions_usage)}},
    {"io", {plain("io", "io", io)}},
    {"smart_storage_health",
     {plain("smart_storage_identification", "smart_storage_identification", smart_storage_identification),
      plain("smart_storage_health", "smart_storage_health", smart_storage_health)}},
    {"raid_storage_health", {plain("raid_storage_health", "raid_storage_health", raid_storage_health)}},
    {"processes", {plain("processes", "processes", processes)}},
    {"ports", {with_options<ListeningPortsOptions>("ports", "listening_ports", listening_ports)}},
    {"temperatures", {plain("temperatures", "temperatures", temperatures)}},
    {"fans", {plain("fans", "fans", fans)}},
    {"nvidia_gpu", {plain("nvidia_gpu", "nvidia_gpu", gpu_metrics)}},
    {"redis", {with_options<RedisOptions>("redis", "redis_metrics", redis_metrics)}},
    {"nginx", {with_options<NginxOptions>("nginx", "nginx_metrics", nginx_metrics)}},
    {"docker", {with_options<DockerOptions>("docker", "docker_metrics", docker_metrics)}},
    {"qemu", {with_options<QemuOptions>("qemu", "qemu_metrics", qemu_metrics)}},
    {"fail2ban", {plain("fail2ban", "fail2ban_metrics", fail2ban_metrics)}},
    {"caddy", {with_options<CaddyOptions>("caddy", "caddy_metrics", caddy_metrics)}},
    {"postgresql", {with_options<PostgresqlOptions>("postgresql", "postgresql_metrics", postgresql_metrics)}},
    {"proxmox", {with_options<ProxmoxOptions>("proxmox", "proxmox_metrics", proxmox_metrics)}},
    {"disk_health", {plain("disk_health", "disk_health_windows", disk_health_windows)}},
};

std::string _capability_key_for(const std::string& config_key) {
    if (config_key == "smart_storage_health") return "smart_storage";
    if (config_key == "raid_storage_health") return "raid_storage";
    return config_key;
}

bool _is_capability_gated(const std::string& config_key, const Json& capabilities) {
    if (!capabilities.is_object() || capabilities.empty()) return false;
    auto it = capabilities.find(_capability_key_for(config_key));
    if (it == capabilities.end()) return false;
    return !is_set(*it);
}

void _log_capability_skip_once(const std::string& config_key) {
    {
        std::lock_guard<std::mutex> lock(g_skips_mutex);
        if (!_logged_capability_skips.insert(config_key).second) return;
    }
    log(fmt::format("Skipping '{}' collection: capability unavailable", config_key), "info");
}

Json _collect_with_telemetry(const std::string& name, const std::function<Json()>& collector, Json& telemetry) {
    auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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
        telemetry[name] = std::move(record);
        return result;
    } catch (const std::exception& e) {
        auto errors = stop_log_capture();
        errors.emplace_back(e.what());
        Json record = Json::object();
        record["duration_ms"] = elapsed_ms();
        record["errors"] = errors;
        telemetry[name] = std::move(record);
        log(fmt::format("Error collecting {}: {}", name, e.what()), "error");
        return nullptr;
    } catch (...) {
        auto errors = stop_log_capture();
        errors.emplace_back("unknown error");
        Json record = Json::object();
        record["duration_ms"] = elapsed_ms();
        record["errors"] = errors;
        telemetry[name] = std::move(record);
        log(fmt::format("Error collecting {}: unknown error", name), "error");
        return nullptr;
    }
}

void collect_metrics(const Json& config, Json& sample, Json& telemetry, const Json& capabilities,
                     const std::vector<CollectorGroup>& table) {
    for (const auto& group : table) {
        if (!is_set(config, group.config_key)) continue;
        if (_is_capability_gated(group.config_key, capabilities)) {
            _log_capability_skip_once(group.config_key);
            continue;
        }
        const Json& value = config.at(group.config_key);
        for (const auto& row : group.rows) {
            if (!row.collect) continue;
            const Json options = (row.takes_options && value.is_object()) ? value : Json(nullptr);
            auto timed = debug(row.label, [&row, &options]() -> Json { return row.collect(options); });
            sample[row.sample_key] = _collect_with_telemetry(row.sample_key, timed, telemetry);
        }
    }
}

}  // namespace qv
