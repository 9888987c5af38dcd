#include "platform/windows_facilities.h"

#include <windows.h>

#include "platform/windows/win32_text.h"

namespace qv::platform {
namespace {

// The WMI client: the COM server of WMI's locator, through which every WMI
// query of a program goes. It lives in the wbem folder of the system
// directory, not in the system directory itself.
constexpr const wchar_t* WMI_CLIENT_LIBRARY = L"\\wbem\\wbemprox.dll";

class Win32Facilities final : public WindowsFacilities {
public:
    // The agent's statistics layer has no sensor query on Windows (the
    // system offers none without a vendor driver): both kinds are unsupported.
    SensorQuery query_sensors(const std::string& kind) const override {
        return {SensorQuery::Status::unsupported, sensor_query_name(kind) + " is not provided on this platform", 0};
    }

    // Present and loadable: the library loads from the system directory and
    // serves COM classes. Nothing connects to WMI.
    bool wmi_client_available(std::string& error) const override {
        wchar_t system[MAX_PATH];
        UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            error = "the system directory is unknown: " + win32_error_text(::GetLastError());
            return false;
        }
        const std::wstring path = std::wstring(system, n) + WMI_CLIENT_LIBRARY;
        HMODULE wbem = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!wbem) {
            error = narrow(path) + " cannot be loaded: " + win32_error_text(::GetLastError());
            return false;
        }
        bool serves = ::GetProcAddress(wbem, "DllGetClassObject") != nullptr;
        if (!serves) error = narrow(path) + " has no DllGetClassObject: " + win32_error_text(::GetLastError());
        ::FreeLibrary(wbem);
        return serves;
    }

    // advapi32 is linked into the agent: the registry is always there.
    bool registry_available(std::string&) const override { return true; }

    bool open_local_machine_key(const std::string& subkey, std::string& error) const override {
        HKEY key = nullptr;
        LONG rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(subkey).c_str(), 0, KEY_READ, &key);
        if (rc != ERROR_SUCCESS) {
            error = win32_error_text(static_cast<DWORD>(rc));
            return false;
        }
        ::RegCloseKey(key);
        return true;
    }
};

}  // namespace

const WindowsFacilities& windows_facilities() {
    static const Win32Facilities facilities;
    return facilities;
}

}  // namespace qv::platform
