#include "platform/windows_facilities.h"

#include <windows.h>

namespace qv::platform {
namespace {

// The Windows facilities of this host. The agent has no sensor query of its
// own on Windows: the statistics layer reports both kinds as unsupported.
class Win32Facilities final : public WindowsFacilities {
public:
    SensorQuery query_sensors(const std::string& kind) const override {
        return {SensorQuery::Status::unsupported, sensor_query_name(kind) + " is not provided on this platform", 0};
    }
    bool wmi_client_available(std::string& error) const override {
        HMODULE wbem = LoadLibraryExA("wbemprox.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!wbem) {
            error = "the WMI client (wbemprox.dll) cannot be loaded: error " + std::to_string(GetLastError());
            return false;
        }
        FreeLibrary(wbem);
        return true;
    }
    bool registry_available(std::string&) const override { return true; }
    bool open_local_machine_key(const std::string& subkey, std::string& error) const override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) {
            error = "cannot open HKEY_LOCAL_MACHINE\\" + subkey + ": error " + std::to_string(rc);
            return false;
        }
        RegCloseKey(key);
        return true;
    }
};

}  // namespace

const WindowsFacilities& windows_facilities() {
    static const Win32Facilities facilities;
    return facilities;
}

}  // namespace qv::platform
