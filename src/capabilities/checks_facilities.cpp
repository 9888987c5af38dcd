// The checks asked of the platform's Windows facilities (the Windows table):
// the sensor query, the WMI client and the registry's Uninstall key.
#include <fmt/format.h>

#include "capabilities/permissions.h"
#include "platform/windows_facilities.h"

namespace qv {
namespace {

// Answers the Windows capability checks through a facilities object: the one set in the probe's
// options, or the platform's own when none is set. A check returns true as soon as the facility
// answers well, and before each false it leaves a reason that carries the facility's error text
// where there is one.
const platform::WindowsFacilities& windows_of(const ProbeOptions& options) {
    return options.windows ? *options.windows : platform::windows_facilities();
}

}  // namespace

bool PermissionProbe::can_query_sensors(const std::string& kind) {
    // Fetched before the try block because the reasons in both the handlers and the switch begin
    // with it.
    const std::string query = platform::WindowsFacilities::sensor_query_name(kind);
    platform::SensorQuery result;
    try {
        result = windows_of(options_).query_sensors(kind);
    } catch (const std::exception& e) {
        set_reason(fmt::format("{} call failed: {}", query, e.what()));
        // Something thrown that is not a std::exception also ends as a reason instead of leaving
        // the check.
        return false;
    } catch (...) {
        set_reason(fmt::format("{} call failed: unknown error", query));
        return false;
    }
    switch (result.status) {
        case platform::SensorQuery::Status::unsupported:
            set_reason(fmt::format("{} unavailable: {}", query, result.error));
            return false;
        case platform::SensorQuery::Status::failed:
            set_reason(fmt::format("{} call failed: {}", query, result.error));
            return false;
        case platform::SensorQuery::Status::ok:
            break;
    }
    // A query that succeeds with zero groups still means unavailable.
    if (result.groups > 0) return true;
    set_reason(fmt::format("{} reported no sensors", query));
    return false;
}

bool PermissionProbe::can_query_wmi_storage() {
    std::string error;
    if (windows_of(options_).wmi_client_available(error)) return true;
    set_reason(fmt::format("WMI client not installed: {}", error));
    return false;
}

bool PermissionProbe::can_read_uninstall_registry() {
    const auto& win = windows_of(options_);
    std::string error;
    // Access to the registry is asked first, so that the reason can tell it from a key that does
    // not open.
    if (!win.registry_available(error)) {
        set_reason(fmt::format("registry access unavailable: {}", error));
        return false;
    }
    if (win.open_local_machine_key(platform::UNINSTALL_KEY, error)) return true;
    set_reason(fmt::format("Uninstall registry key unreadable: {}", error));
    return false;
}

}  // namespace qv
