#pragma once
// Capability probe: what the agent's account may read and run.
// CONTRACT used by the agent loop (src/agent/agent.cpp). The implementation may
// add members, constructors and helpers but must keep these.
//
// The probe decides every capability of the host's table (Linux, or Windows)
// with one check each, keeps a map of reasons for the capabilities that are
// missing, logs what is missing at the first probe and what changes later,
// and re-probes every REPROBE_INTERVAL seconds or when forced (SIGHUP).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/subprocess_utils.h"

namespace qv {

namespace nvml {
class Library;
}
namespace platform {
class WindowsFacilities;
}

// Wall-clock seconds after the start of the last probe at which a new probe is due.
inline constexpr double REPROBE_INTERVAL = 300;
// Characters of a command's output that a check copies into a debug line.
inline constexpr size_t DEBUG_OUTPUT_LIMIT = 500;
// Time limit of every command a check runs, in seconds.
inline constexpr double CHECK_COMMAND_TIMEOUT = 5;

// Capability name -> short hint shown when it is missing, in this order.
inline constexpr std::array<std::pair<const char*, const char*>, 14> CAPABILITY_HINTS = {{
    {"smart_storage", "requires sudo smartctl"},
    {"raid_storage", "requires sudo mdadm"},
    {"docker", "requires docker group"},
    {"qemu", "requires libvirt group"},
    {"proxmox", "requires Proxmox VE host"},
    {"fail2ban", "requires sudo fail2ban-client"},
    {"packages", "requires dpkg-query, rpm, apk, pacman, or synopkg"},
    {"zfs", "requires zfs permissions"},
    {"nvidia_gpu", "requires NVIDIA driver"},
    {"temperatures", "no accessible sensors"},
    {"fans", "no accessible sensors"},
    {"snmp", "requires net-snmp"},
    {"disk_health", "requires WMI Storage namespace access"},
    {"software_inventory", "requires Uninstall registry key access"},
}};

struct BannerGroup {
    const char* title;
    std::vector<const char*> capabilities;
};

// Groups of the banner; the first ("Core Metrics") is the core-metrics list of
// the summary rule.
extern const std::vector<BannerGroup> LINUX_BANNER_GROUPS;
extern const std::vector<BannerGroup> WINDOWS_BANNER_GROUPS;

class PermissionProbe;

// One row of a capability table: the capability and the check that decides
// it (nullptr: the constant true).
struct CapabilityRow {
    const char* name;
    bool (*check)(PermissionProbe&);
};

// The tables, in row order (= the order of the capability map).
extern const std::vector<CapabilityRow> LINUX_CAPABILITIES;   // every family but Windows
extern const std::vector<CapabilityRow> WINDOWS_CAPABILITIES;

// Where a probe looks. The default is the real system.
struct ProbeOptions {
    // Prefix put in front of every system path a check looks at ("/proc/stat"
    // is read as root + "/proc/stat"). Reasons and log lines name the path
    // without the prefix.
    std::string root;
    // Environment of the commands the checks run; its PATH is also the one
    // searched for programs. None: the agent's own environment, cleaned.
    std::optional<Environment> env;
    // Clock of the periodic re-probe; nullptr: the system clock.
    const Clock* clock = nullptr;
    // NVML library to open for this probe; empty: the process's NVML.
    std::string nvml_library;
    // Operating-system family ("linux", "windows", ...); none: this host's.
    std::optional<std::string> os_family;
    // Windows facilities; nullptr: the platform's own.
    const platform::WindowsFacilities* windows = nullptr;
    // Time limit of each command, in seconds.
    double command_timeout = CHECK_COMMAND_TIMEOUT;
};

class PermissionProbe {
public:
    // Probes every capability of this host at once.
    PermissionProbe();
    explicit PermissionProbe(ProbeOptions options);
    virtual ~PermissionProbe();
    PermissionProbe(const PermissionProbe&) = delete;
    PermissionProbe& operator=(const PermissionProbe&) = delete;

    bool refresh_if_needed();   // re-probe when 300 s have passed; true when it did
    Json force_refresh();       // re-probe now; returns the capability map
    bool get(const std::string& capability, bool default_value = false) const;
    Json get_all() const;       // ordered object: name -> bool
    Json get_reasons() const;   // ordered object: name -> reason text
    std::vector<std::string> get_available() const;
    std::vector<std::string> get_unavailable() const;

    // Whether this probe uses the Windows table and banner groups.
    bool windows_family() const { return windows_; }
    // The banner for the current map, as print_capabilities_banner writes it.
    std::string banner_text() const;

    // --- internals (the underscore names are not for the agent) ---------------

    // Stores the reason of the check that is running; called by the checks
    // just before they answer false.
    void _set_reason(const std::string& msg) { _current_reason = msg; }
    // Runs one check for one capability and keeps the reasons map in step.
    bool _probe(const std::string& cap_name, const std::function<bool()>& check);
    // Probes every capability of the host's table, logs what is missing or
    // changed, and returns the new map.
    Json _probe_all();
    // Evaluates the rows of a table in order.
    Json _build_capabilities(const std::vector<CapabilityRow>& table);
    Json _build_linux_capabilities();
    Json _build_windows_capabilities();
    // "Capability '{cap}' {verb}[: {hint}][ ({reason})]"
    std::string _format_unavailable(const std::string& cap, const std::string& verb) const;

    // Checks: each answers true or false and, on false, leaves a reason.
    bool _can_read(const std::string& path);
    bool _can_run_sudo(const std::string& cmd, const std::vector<std::string>& args);
    bool _can_access_hwmon();
    bool _can_access_gpu();
    bool _can_run_zfs();
    bool _can_access_docker();
    bool _can_access_libvirt();
    bool _can_access_proxmox();
    bool _has_snmpget();
    bool _can_list_packages();
    bool _can_query_sensors(const std::string& kind);
    bool _can_query_wmi_storage();
    bool _can_read_uninstall_registry();

    // State. `capabilities` is replaced whole by each probe; the reasons map
    // is corrected capability by capability and never cleared.
    Json capabilities = Json::object();
    Json _capability_reasons = Json::object();
    std::optional<std::string> _current_reason;
    double _last_probe_time = 0;

private:
    std::string _sys_path(const std::string& path) const { return options_.root + path; }
    std::string _path_env() const;
    // Where `name` is found on the checks' PATH; empty when it is not.
    std::string _which(const std::string& name) const;
    RunOptions _run_options() const;
    const Clock& _clock() const;

    ProbeOptions options_;
    bool windows_ = false;
    std::shared_ptr<const nvml::Library> nvml_;
};

// The text of a capability name in the banner ("nvidia_gpu" -> "Nvidia Gpu").
std::string _display_name(const std::string& cap);
// The hint of a capability, or nullptr when it has none.
const char* _capability_hint(const std::string& cap);

// The single probe of the process (created on first use).
PermissionProbe& get_permissions();
// Prints the banner for the single probe's current map to standard output.
void print_capabilities_banner();
// The same for a given probe.
void print_capabilities_banner(const PermissionProbe& probe);

}  // namespace qv
