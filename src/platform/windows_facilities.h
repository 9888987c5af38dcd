#pragma once
// The Windows facilities the capability checks and the sensor collectors ask
// about (the sensor queries, the WMI client, the registry), behind one
// interface. The account facilities live in platform/windows_user.h. A build
// for another system answers "not available" to every question.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// HKEY_LOCAL_MACHINE subkey listing the installed software.
inline constexpr const char* UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The counter of the ACPI thermal zones' temperatures, in Kelvin: its
// English path (PdhAddEnglishCounter), one instance per zone.
inline constexpr const char* THERMAL_ZONE_COUNTER = "\\Thermal Zone Information(*)\\Temperature";
// The sensor group of the thermal zones' readings (the name Linux gives the
// ACPI thermal zones).
inline constexpr const char* THERMAL_ZONE_GROUP = "acpitz";

// One temperature reading: the sensor's label and degrees Celsius.
struct TemperatureReading {
    std::string label;
    double celsius = 0;
    bool operator==(const TemperatureReading&) const = default;
};
using TemperatureGroups = std::vector<std::pair<std::string, std::vector<TemperatureReading>>>;

struct SensorQuery {
    enum class Status {
        ok,           // the query ran; `groups` sensor groups were reported
        unsupported,  // the system offers no query of this kind
        failed,       // the query exists but the call failed
    };
    Status status = Status::unsupported;
    std::string error;   // message for unsupported / failed
    size_t groups = 0;   // number of sensor groups (devices) reported
    // Status::ok of the temperatures query: the readings, by group in order.
    TemperatureGroups temperatures = {};
};

// The values of a counter with one instance per object (a wildcard path),
// as PDH gives them: instance name -> value, in PDH's order.
struct CounterInstances {
    enum class Status {
        ok,
        no_counter,  // the system has no such counter (object or counter unknown)
        failed,
    };
    Status status = Status::ok;
    std::string error;  // no_counter / failed: the system's message
    std::vector<std::pair<std::string, double>> values;
};

// The temperatures query from the thermal zones' counter (Kelvin): one group
// of the zones that report a temperature, each labelled with its instance
// name, in degrees Celsius to two decimals; no group when no zone reports
// one. A system without the counter has no such query (unsupported).
SensorQuery thermal_zone_temperatures(const CounterInstances& zones);

class WindowsFacilities {
public:
    virtual ~WindowsFacilities() = default;

    // Name of the statistics layer's sensor query of `kind` ("temperatures"
    // or "fans"), as used in reasons: "sensors_temperatures", "sensors_fans".
    static std::string sensor_query_name(const std::string& kind) { return "sensors_" + kind; }

    // Runs the sensor query of `kind`: temperatures from the ACPI thermal
    // zones' performance counter; Windows has no query of fans without a
    // vendor driver. May throw; callers treat an exception like a failed call.
    virtual SensorQuery query_sensors(const std::string& kind) const = 0;

    // Whether a WMI client is present and can be loaded; `error` says why not.
    virtual bool wmi_client_available(std::string& error) const = 0;

    // Whether registry access is available at all; `error` says why not.
    virtual bool registry_available(std::string& error) const = 0;

    // Opens HKEY_LOCAL_MACHINE\`subkey` with KEY_READ and closes it at once.
    // False with `error` set when opening fails.
    virtual bool open_local_machine_key(const std::string& subkey, std::string& error) const = 0;
};

// The facilities of the system the agent runs on.
const WindowsFacilities& windows_facilities();

}  // namespace qv::platform
