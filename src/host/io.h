#pragma once
// Per-disk I/O counters: /proc/diskstats on Linux, the disk performance
// query of each physical drive on Windows.
#include "core/collector.h"
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv {

// Collector (sample key `io`): one {disk name: counters} object per disk.
Json io();

namespace host {
// Counter names in record order. Bytes are sectors of 512 bytes (the unit
// of /proc/diskstats whatever the device's sector size); times are in
// milliseconds.
inline constexpr std::array<const char*, 9> DISK_IO_FIELDS = {
    "read_count", "write_count", "read_bytes", "write_bytes", "read_time",
    "write_time", "read_merged_count", "write_merged_count", "busy_time"};

inline constexpr std::uint64_t DISKSTATS_SECTOR_SIZE = 512;
}  // namespace host

struct DiskIoCounters {
    std::string name;
    std::array<std::uint64_t, 9> values{};  // in host::DISK_IO_FIELDS order
};

// Parses the text of /proc/diskstats (lines of 14 or 18 and more fields;
// 7-field partition lines of 2.6 kernels). Throws std::runtime_error on any
// other line.
std::vector<DiskIoCounters> parse_diskstats(std::string_view text);

// The `io` value: one {name: counters} object per disk, with the first
// `field_count` counters of host::DISK_IO_FIELDS (Windows has the first 6).
Json io_records(std::vector<DiskIoCounters> disks, std::size_t field_count);

namespace host {
extern const CollectorDescriptor IO_COLLECTOR;
}  // namespace host

}  // namespace qv
