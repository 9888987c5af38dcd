#pragma once
// Capability probe: what the agent's account may read and run.
// CONTRACT used by the agent loop (src/agent/agent.cpp). The implementation may
// add members, constructors and helpers but must keep these.
//
// The probe decides every capability that the collectors state (see
// core/collector.h) and that exists on the host's system, with one check
// each, keeps a map of reasons for the capabilities that are
// missing, logs what is missing at the first probe and what changes later,
// and re-probes every REPROBE_INTERVAL seconds or when forced (SIGHUP).
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/collector.h"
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

// The capabilities a probe decides, as the collectors state them (see
// core/collector.h); each once, in any order.
using CapabilityList = std::vector<const Capability*>;

// The capabilities of one system (Systems::posix or Systems::windows), in the
// order of its capability map (by rank).
CapabilityList capabilities_on(const CapabilityList& all, Systems system);

// Capability name -> short hint shown while it is missing, for those with a
// hint, in map order (the POSIX capabilities, then those only Windows has).
std::vector<std::pair<std::string_view, std::string_view>> capability_hints(const CapabilityList& all);

struct BannerGroup {
    std::string_view title;
    std::vector<std::string_view> capabilities;
};

// The title of a banner section ("Core Metrics").
std::string_view section_title(BannerSection section);

// Groups of the banner of one system: its sections that hold a capability,
// in section order, each listing its capabilities in map order. The first
// ("Core Metrics") is the core-metrics list of the summary rule.
std::vector<BannerGroup> banner_groups(const CapabilityList& all, Systems system);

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
    // The system whose table and checks the probe uses; the build's own
    // unless a test plays the other.
    Systems system = BUILT_FOR;
    // Windows facilities; nullptr: the platform's own.
    const platform::WindowsFacilities* windows = nullptr;
    // Time limit of each command, in seconds.
    double command_timeout = CHECK_COMMAND_TIMEOUT;
};

class PermissionProbe {
public:
    // Probes every capability of `capabilities` that exists on this host's
    // system, at once.
    explicit PermissionProbe(CapabilityList capabilities, ProbeOptions options = {});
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

    // Whether this probe uses the Windows checks and banner groups.
    bool windows_family() const { return system_ == Systems::windows; }
    // The capabilities of the host's system, in map order.
    const CapabilityList& table() const { return table_; }
    // The hint of a capability of the table; empty when it has none.
    std::string_view hint(std::string_view capability) const;
    // Whether the last probe found `capability` denied by the local policy.
    bool denied_by_policy(std::string_view capability) const;
    // The banner for the current map, as print_capabilities_banner writes it.
    std::string banner_text() const;

    // Runs one check for one capability and keeps the reasons map in step:
    // the reason slot is cleared first; a true answer drops the capability's
    // reason, a false one with a non-empty reason stores it.
    bool probe(const std::string& capability, const std::function<bool()>& check);
    // "Capability '{cap}' {verb}[: {hint}][ ({reason})]"
    std::string format_unavailable(const std::string& capability, const std::string& verb) const;
    // Wall-clock time at which the last probe started.
    double last_probe_time() const { return last_probe_time_; }

    // The reason slot: the checks set it just before they answer false.
    void set_reason(const std::string& msg) { current_reason_ = msg; }
    const std::optional<std::string>& current_reason() const { return current_reason_; }

    // Checks: each answers true or false and, on false, leaves a reason.
    // `run_check` decides one capability check of a table row.
    bool run_check(const CapabilityCheck& check);
    bool can_read(const std::string& path);
    bool can_run_sudo(const std::string& cmd, const std::vector<std::string>& args);
    bool can_access_hwmon(const std::string& hwmon_path);
    bool can_access_gpu();
    bool can_run_zfs(const std::string& program, const std::vector<std::string>& args);
    bool can_access_docker(const std::string& docker_socket);
    bool can_access_libvirt(const std::vector<std::string>& sockets);
    bool can_access_proxmox(const std::string& dir, const std::string& program);
    bool has_program(const std::string& program);
    bool can_list_packages(const std::vector<std::string>& managers);
    bool can_query_sensors(const std::string& kind);
    bool can_query_wmi_storage();
    bool can_read_uninstall_registry();

private:
    // Probes every capability of the table, logs what is missing or
    // changed, and returns the new map.
    Json probe_all();
    Json build_capabilities();

    std::string sys_path(const std::string& path) const { return options_.root + path; }
    std::string path_env() const;
    // Where `name` is found on the checks' PATH; empty when it is not.
    std::string which(const std::string& name) const;
    RunOptions run_options() const;
    const Clock& clock() const;

    ProbeOptions options_;
    Systems system_ = BUILT_FOR;
    CapabilityList table_;
    std::shared_ptr<const nvml::Library> nvml_;
    // `capabilities_` is replaced whole by each probe; the reasons map is
    // corrected capability by capability and never cleared.
    Json capabilities_ = Json::object();
    Json reasons_ = Json::object();
    std::optional<std::string> current_reason_;
    double last_probe_time_ = 0;
};

// The text of a capability name in the banner ("nvidia_gpu" -> "Nvidia Gpu").
std::string display_name(std::string_view capability);

// Prints the banner for a probe's current map to standard output.
void print_capabilities_banner(const PermissionProbe& probe);

}  // namespace qv
