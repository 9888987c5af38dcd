#include "platform/windows_facilities.h"

namespace qv::platform {
namespace {

// This build has none of the Windows facilities; every question is answered
// with "not available" and a message saying so.
class UnavailableWindowsFacilities final : public WindowsFacilities {
public:
    SensorQuery query_sensors(const std::string& kind) const override {
        return {SensorQuery::Status::unsupported, sensor_query_name(kind) + " is not provided on this platform", 0};
    }
    bool wmi_client_available(std::string& error) const override {
        error = "no WMI client on this platform";
        return false;
    }
    bool registry_available(std::string& error) const override {
        error = "no Windows registry on this platform";
        return false;
    }
    bool open_local_machine_key(const std::string& subkey, std::string& error) const override {
        error = "no Windows registry on this platform (HKEY_LOCAL_MACHINE\\" + subkey + ")";
        return false;
    }
};

}  // namespace

const WindowsFacilities& windows_facilities() {
    static const UnavailableWindowsFacilities facilities;
    return facilities;
}

}  // namespace qv::platform
