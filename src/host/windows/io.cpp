// Per-disk I/O counters of Windows: IOCTL_DISK_PERFORMANCE on each physical
// drive (\\.\PhysicalDriveN), whose counters are 64 bits wide and never wrap.
// A drive that cannot be opened or asked is left out.
#include "host/io.h"

#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Drive numbers tried; numbers are dense from 0, but a removed drive leaves
// a gap, so a few failures in a row end the search, not the first.
constexpr int MAX_DRIVES = 32;
constexpr int MAX_GAP = 4;

constexpr std::uint64_t HUNDRED_NS_PER_MS = 10000;

}  // namespace

Json io() {
    std::vector<DiskIoCounters> disks;
    int misses = 0;
    for (int n = 0; n < MAX_DRIVES && misses < MAX_GAP; ++n) {
        const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(n);
        HANDLE drive = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        if (drive == INVALID_HANDLE_VALUE) {
            ++misses;
            continue;
        }
        DISK_PERFORMANCE perf{};
        DWORD returned = 0;
        const BOOL ok = ::DeviceIoControl(drive, IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &returned,
                                          nullptr);
        ::CloseHandle(drive);
        if (!ok) {
            ++misses;
            continue;
        }
        misses = 0;
        DiskIoCounters d;
        d.name = "PhysicalDrive" + std::to_string(n);
        d.values = {perf.ReadCount,
                    perf.WriteCount,
                    static_cast<std::uint64_t>(perf.BytesRead.QuadPart),
                    static_cast<std::uint64_t>(perf.BytesWritten.QuadPart),
                    static_cast<std::uint64_t>(perf.ReadTime.QuadPart) / HUNDRED_NS_PER_MS,
                    static_cast<std::uint64_t>(perf.WriteTime.QuadPart) / HUNDRED_NS_PER_MS,
                    0,
                    0,
                    0};
        disks.push_back(std::move(d));
    }
    return io_records(std::move(disks), 6);
}

}  // namespace qv
