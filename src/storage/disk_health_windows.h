#pragma once
// Windows physical disks as the storage management provider reports them,
// each with its storage reliability counters where they can be matched.
#include <string>

#include "core/json.h"
#include "platform/powershell.h"

namespace qv {

// Time limit of each PowerShell run.
inline constexpr int WMI_TIMEOUT_SECONDS = 5;

inline constexpr const char* _PHYSICAL_DISK_QUERY =
    "Get-CimInstance -Namespace root/Microsoft/Windows/Storage -ClassName MSFT_PhysicalDisk | Select-Object "
    "FriendlyName, MediaType, HealthStatus, OperationalStatus, Size, SerialNumber, BusType, SpindleSpeed, ObjectId | "
    "ConvertTo-Json -Compress -Depth 3";

inline constexpr const char* _RELIABILITY_QUERY =
    "Get-CimInstance -Namespace root/Microsoft/Windows/Storage -ClassName MSFT_StorageReliabilityCounter | "
    "Select-Object DeviceId, Temperature, TemperatureMax, PowerOnHours, ReadErrorsTotal, ReadErrorsCorrected, "
    "ReadErrorsUncorrected, WriteErrorsTotal, WriteErrorsCorrected, WriteErrorsUncorrected, Wear | ConvertTo-Json "
    "-Compress -Depth 3";

// The query's JSON result as a list (a bare object becomes a list of one;
// empty output an empty list), or null on any failure (logged at debug).
Json _run_powershell(const platform::PowerShell& shell, const std::string& query);

// The collector on a host that is (or plays) Windows when `windows_host`.
Json disk_health_windows_with(bool windows_host, const platform::PowerShell& shell);

// The collector: null at once on systems other than Windows.
Json disk_health_windows();

}  // namespace qv
