#include "platform/windows_facilities.h"

#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <vector>

#include "platform/windows/win32_text.h"

namespace qv::platform {
namespace {

// The values of every instance of a counter of English path `path`, read
// once (PdhGetFormattedCounterArray).
CounterInstances read_counter_instances(const char* path) {
    CounterInstances out;
    auto fail = [&out](PDH_STATUS status, const std::string& call) {
        const bool no_counter = status == static_cast<PDH_STATUS>(PDH_CSTATUS_NO_OBJECT) ||
                                status == static_cast<PDH_STATUS>(PDH_CSTATUS_NO_COUNTER) ||
                                status == static_cast<PDH_STATUS>(PDH_CSTATUS_NO_INSTANCE);
        out.status = no_counter ? CounterInstances::Status::no_counter : CounterInstances::Status::failed;
        std::string message = win32::system_message(static_cast<DWORD>(status), ::GetModuleHandleW(L"pdh.dll"));
        out.error = call + ": " + (message.empty() ? win32_error_text(static_cast<DWORD>(status)) : message);
        return out;
    };
    PDH_HQUERY query = nullptr;
    PDH_STATUS s = ::PdhOpenQueryW(nullptr, 0, &query);
    if (s != ERROR_SUCCESS) return fail(s, "PdhOpenQuery");
    struct Close {
        PDH_HQUERY query;
        ~Close() { ::PdhCloseQuery(query); }
    } close{query};
    PDH_HCOUNTER counter = nullptr;
    s = ::PdhAddEnglishCounterW(query, widen(path).c_str(), 0, &counter);
    if (s != ERROR_SUCCESS) return fail(s, "PdhAddEnglishCounter");
    s = ::PdhCollectQueryData(query);
    if (s != ERROR_SUCCESS) return fail(s, "PdhCollectQueryData");
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD count = 0;
    // The instances may change between the calls: a larger array asks again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto* items = buffer.empty() ? nullptr : reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
        s = ::PdhGetFormattedCounterArrayW(counter, PDH_FMT_DOUBLE, &size, &count, items);
        if (s == static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
            buffer.assign(size, 0);
            continue;
        }
        if (s != ERROR_SUCCESS) return fail(s, "PdhGetFormattedCounterArray");
        for (DWORD i = 0; i < count && items; ++i) {
            const PDH_FMT_COUNTERVALUE_ITEM_W& item = items[i];
            if (item.FmtValue.CStatus != PDH_CSTATUS_VALID_DATA && item.FmtValue.CStatus != PDH_CSTATUS_NEW_DATA)
                continue;
            out.values.emplace_back(item.szName ? narrow(item.szName) : std::string(), item.FmtValue.doubleValue);
        }
        return out;
    }
    return fail(s, "PdhGetFormattedCounterArray");
}

// The WMI client: the COM server of WMI's locator, through which every WMI
// query of a program goes. It lives in the wbem folder of the system
// directory, not in the system directory itself.
constexpr const wchar_t* WMI_CLIENT_LIBRARY = L"\\wbem\\wbemprox.dll";

class Win32Facilities final : public WindowsFacilities {
public:
    // Temperatures: the ACPI thermal zones' counter. Fans: the system offers
    // no query of them without a vendor driver.
    SensorQuery query_sensors(const std::string& kind) const override {
        if (kind == "temperatures") return thermal_zone_temperatures(read_counter_instances(THERMAL_ZONE_COUNTER));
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
