#pragma once
// Windows physical disks as the storage management provider reports them,
// each with its storage reliability counters where they can be matched.
#include <string>

#include "core/collector.h"
#include "core/json.h"
#include "platform/powershell.h"

namespace qv {

namespace storage {
// Time limit of each PowerShell run.
inline constexpr int WMI_TIMEOUT_SECONDS = 5;

inline constexpr const char* PHYSICAL_DISK_QUERY =
    "Get-CimInstance -Namespace root/Microsoft/Windows/Storage -ClassName MSFT_PhysicalDisk | Select-Object "
    "FriendlyName, MediaType, HealthStatus, OperationalStatus, Size, SerialNumber, BusType, SpindleSpeed, ObjectId | "
    "ConvertTo-Json -Compress -Depth 3";

inline constexpr const char* RELIABILITY_QUERY =
    "Get-CimInstance -Namespace root/Microsoft/Windows/Storage -ClassName MSFT_StorageReliabilityCounter | "
    "Select-Object DeviceId, Temperature, TemperatureMax, PowerOnHours, ReadErrorsTotal, ReadErrorsCorrected, "
    "ReadErrorsUncorrected, WriteErrorsTotal, WriteErrorsCorrected, WriteErrorsUncorrected, Wear | ConvertTo-Json "
    "-Compress -Depth 3";


namespace detail {
// The query's JSON result as a list (a bare object becomes a list of one;
// empty output an empty list), or null on any failure (logged at debug).
Json run_powershell(const platform::PowerShell& shell, const std::string& query);
}  // namespace detail

extern const CollectorDescriptor DISK_HEALTH_COLLECTOR;
}  // namespace storage

// The physical disks that `shell` reports, each with its reliability
// counters where they match; null when the disk query fails.
Json disk_health_windows_with(const platform::PowerShell& shell);

// The collector, through the system's PowerShell. It exists on Windows only:
// its descriptor keeps the registry from running it anywhere else.
Json disk_health_windows();

}  // namespace qv
