// The capability tables and the probe that runs them: the maps of
// capabilities and reasons, the log lines of the first probe and of changes,
// and the re-probe. The checks live in checks_*.cpp, the banner in banner.cpp.
#include "capabilities/permissions.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/env.h"
#include "platform/nvml.h"

namespace qv {

const std::vector<CapabilityRow> LINUX_CAPABILITIES = {
    {"cpu", [](PermissionProbe& p) { return p._can_read("/proc/stat"); }},
    {"memory", [](PermissionProbe& p) { return p._can_read("/proc/meminfo"); }},
    {"load_average", [](PermissionProbe& p) { return p._can_read("/proc/loadavg"); }},
    {"io", [](PermissionProbe& p) { return p._can_read("/proc/diskstats"); }},
    {"network", [](PermissionProbe& p) { return p._can_read("/proc/net/dev"); }},
    {"partitions", [](PermissionProbe& p) { return p._can_read("/proc/mounts"); }},
    {"file_handles", [](PermissionProbe& p) { return p._can_read("/proc/sys/fs/file-nr"); }},
    {"ports", [](PermissionProbe& p) { return p._can_read("/proc/net/tcp"); }},
    {"processes", [](PermissionProbe& p) { return p._can_read("/proc/self/stat"); }},
    {"temperatures", [](PermissionProbe& p) { return p._can_access_hwmon(); }},
    {"fans", [](PermissionProbe& p) { return p._can_access_hwmon(); }},
    {"nvidia_gpu", [](PermissionProbe& p) { return p._can_access_gpu(); }},
    {"smart_storage", [](PermissionProbe& p) { return p._can_run_sudo("smartctl", {"--version"}); }},
    {"raid_storage", [](PermissionProbe& p) { return p._can_run_sudo("mdadm", {"--version"}); }},
    {"fail2ban", [](PermissionProbe& p) { return p._can_run_sudo("fail2ban-client", {"status"}); }},
    {"zfs", [](PermissionProbe& p) { return p._can_run_zfs(); }},
    {"docker", [](PermissionProbe& p) { return p._can_access_docker(); }},
    {"qemu", [](PermissionProbe& p) { return p._can_access_libvirt(); }},
    {"proxmox", [](PermissionProbe& p) { return p._can_access_proxmox(); }},
    {"packages", [](PermissionProbe& p) { return p._can_list_packages(); }},
    {"snmp", [](PermissionProbe& p) { return p._has_snmpget(); }},
};

const std::vector<CapabilityRow> WINDOWS_CAPABILITIES = {
    {"cpu", nullptr},
    {"memory", nullptr},
    {"io", nullptr},
    {"network", nullptr},
    {"partitions", nullptr},
    {"file_handles", nullptr},
    {"ports", nullptr},
    {"processes", nullptr},
    {"temperatures", [](PermissionProbe& p) { return p._can_query_sensors("temperatures"); }},
    {"fans", [](PermissionProbe& p) { return p._can_query_sensors("fans"); }},
    {"nvidia_gpu", [](PermissionProbe& p) { return p._can_access_gpu(); }},
    {"disk_health", [](PermissionProbe& p) { return p._can_query_wmi_storage(); }},
    {"software_inventory", [](PermissionProbe& p) { return p._can_read_uninstall_registry(); }},
};

PermissionProbe::PermissionProbe() : PermissionProbe(ProbeOptions{}) {}

PermissionProbe::PermissionProbe(ProbeOptions options) : options_(std::move(options)) {
    windows_ = (options_.os_family ? *options_.os_family : os_family()) == "windows";
    nvml_ = options_.nvml_library.empty() ? nvml::default_library() : nvml::Library::open(options_.nvml_library);
    _probe_all();
}

PermissionProbe::~PermissionProbe() = default;

const Clock& PermissionProbe::_clock() const { return options_.clock ? *options_.clock : system_clock(); }

std::string PermissionProbe::_path_env() const {
    if (options_.env) {
        auto it = options_.env->find("PATH");
        return it == options_.env->end() ? std::string() : it->second;
    }
    const char* path = std::getenv("PATH");
    return path ? std::string(path) : std::string();
}

std::string PermissionProbe::_which(const std::string& name) const {
    // An empty PATH names no directory; it must not turn into a search of the
    // working directory.
    std::string path = _path_env();
    if (path.empty()) return {};
    return find_program(name, path);
}

RunOptions PermissionProbe::_run_options() const {
    RunOptions run;
    run.timeout = options_.command_timeout;
    run.capture_output = true;
    run.env = options_.env;  // none: the runner cleans the agent's own
    return run;
}

bool PermissionProbe::_probe(const std::string& cap_name, const std::function<bool()>& check) {
    _current_reason.reset();
    bool result = false;
    try {
        result = check();
    } catch (const std::exception& e) {
        // Checks contain their own failures; this only guards the probe.
        result = false;
        if (!_current_reason) _set_reason(e.what());
    }
    if (result) {
        _capability_reasons.erase(cap_name);
    } else if (_current_reason && !_current_reason->empty()) {
        _capability_reasons[cap_name] = *_current_reason;
    }
    return result;
}

Json PermissionProbe::_build_capabilities(const std::vector<CapabilityRow>& table) {
    Json caps = Json::object();
    for (const auto& row : table) {
        if (!row.check) {
            caps[row.name] = true;
            continue;
        }
        auto check = row.check;
        caps[row.name] = _probe(row.name, [this, check] { return check(*this); });
    }
    return caps;
}

Json PermissionProbe::_build_linux_capabilities() { return _build_capabilities(LINUX_CAPABILITIES); }

Json PermissionProbe::_build_windows_capabilities() { return _build_capabilities(WINDOWS_CAPABILITIES); }

std::string PermissionProbe::_format_unavailable(const std::string& cap, const std::string& verb) const {
    std::string text = fmt::format("Capability '{}' {}", cap, verb);
    if (const char* hint = _capability_hint(cap)) text += fmt::format(": {}", hint);
    auto it = _capability_reasons.find(cap);
    if (it != _capability_reasons.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        text += fmt::format(" ({})", it->get_ref<const std::string&>());
    return text;
}

Json PermissionProbe::_probe_all() {
    _last_probe_time = _clock().wall();
    Json old_map = capabilities;
    capabilities = windows_ ? _build_windows_capabilities() : _build_linux_capabilities();

    if (old_map.empty()) {
        for (const auto& [cap, value] : capabilities.items())
            if (!value.get<bool>()) log(_format_unavailable(cap, "unavailable"), "info");
    } else {
        for (const auto& [cap, value] : capabilities.items()) {
            auto old = old_map.find(cap);
            if (old == old_map.end() || *old == value) continue;
            if (value.get<bool>())
                log(fmt::format("Capability '{}' is now AVAILABLE", cap), "info");
            else
                log(_format_unavailable(cap, "is now UNAVAILABLE"), "info");
        }
    }
    return capabilities;
}

bool PermissionProbe::refresh_if_needed() {
    if (_clock().wall() - _last_probe_time < REPROBE_INTERVAL) return false;
    log("Re-probing capabilities...", "debug");
    _probe_all();
    return true;
}

Json PermissionProbe::force_refresh() {
    log("Force re-probing capabilities...", "info");
    _probe_all();
    return capabilities;
}

bool PermissionProbe::get(const std::string& capability, bool default_value) const {
    auto it = capabilities.find(capability);
    if (it == capabilities.end() || !it->is_boolean()) return default_value;
    return it->get<bool>();
}

Json PermissionProbe::get_all() const { return capabilities; }

Json PermissionProbe::get_reasons() const { return _capability_reasons; }

std::vector<std::string> PermissionProbe::get_available() const {
    std::vector<std::string> out;
    for (const auto& [cap, value] : capabilities.items())
        if (value.get<bool>()) out.push_back(cap);
    return out;
}

std::vector<std::string> PermissionProbe::get_unavailable() const {
    std::vector<std::string> out;
    for (const auto& [cap, value] : capabilities.items())
        if (!value.get<bool>()) out.push_back(cap);
    return out;
}

PermissionProbe& get_permissions() {
    static PermissionProbe probe;
    return probe;
}

}  // namespace qv
