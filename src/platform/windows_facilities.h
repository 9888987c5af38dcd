#pragma once
// The Windows facilities the capability checks ask about (sensor queries of
// the system statistics layer, the WMI client, the registry), behind one
// interface. The account facilities live in platform/windows_user.h. A build
// for another system answers "not available" to every question.
#include <cstddef>
#include <string>

namespace qv::platform {

// HKEY_LOCAL_MACHINE subkey listing the installed software.
inline constexpr const char* UNINSTALL_KEY = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct SensorQuery {
    enum class Status {
        ok,           // the query ran; `groups` sensor groups were reported
        unsupported,  // the statistics layer has no query of this kind
        failed,       // the query exists but the call failed
    };
    Status status = Status::unsupported;
    std::string error;   // message for unsupported / failed
    size_t groups = 0;   // number of sensor groups (devices) reported
};

class WindowsFacilities {
public:
    virtual ~WindowsFacilities() = default;

    // Name of the statistics layer's sensor query of `kind` ("temperatures"
    // or "fans"), as used in reasons: "sensors_temperatures", "sensors_fans".
    static std::string sensor_query_name(const std::string& kind) { return "sensors_" + kind; }

    // Runs the sensor query of `kind`. May throw; callers treat an exception
    // like a failed call.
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
