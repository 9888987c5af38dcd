#pragma once
// Virtual memory and swap records: /proc/meminfo and /proc/vmstat on Linux,
// the memory status and performance information on Windows.
#include "core/collector.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv {

// Collectors (sample keys `memory`, `swap`).
Json memory();
Json swap();

// The figures of physical memory every system has, in bytes; `percent` is
// the used share rounded to one decimal. Linux's own figures:
// host/linux/memory.h.
struct VirtualMemory {
    std::int64_t total = 0;
    std::int64_t available = 0;
    double percent = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
};

struct SwapMemory {
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
    double percent = 0;
    std::int64_t sin = 0;   // bytes swapped in since boot
    std::int64_t sout = 0;  // bytes swapped out since boot
};

// The /proc/meminfo lines the records use, in bytes; absent when the kernel
// does not have the line.
struct MemInfo {
    std::optional<std::int64_t> mem_total, mem_free, mem_available, buffers, cached, s_reclaimable, shmem,
        mem_shared, active, inactive, inact_dirty, inact_clean, inact_laundry, slab, active_file, inactive_file,
        swap_total, swap_free;
};

// Throws std::runtime_error when a line the records use holds no valid
// number; other lines are not looked at.
MemInfo parse_meminfo(std::string_view text);

// The `memory` record of every system: total, available, percent, used,
// free (Linux appends its own figures).
Json memory_record(const VirtualMemory& m);
Json to_json(const SwapMemory& s);

// `used` as a percentage of `total`, rounded to one decimal; 0 for no total.
double memory_percent(std::int64_t used, std::int64_t total);

// Windows: the figures of GlobalMemoryStatusEx and GetPerformanceInfo, in
// bytes.
struct WindowsMemoryFigures {
    std::int64_t total_phys = 0;
    std::int64_t avail_phys = 0;
    std::int64_t commit_limit = 0;  // physical memory plus the page files
    std::int64_t commit_total = 0;  // committed now
};
// Available memory is free memory on Windows; used is the rest.
VirtualMemory virtual_memory_from(const WindowsMemoryFigures& figures);
// The page files as swap: the commit limit beyond physical memory; free is
// what is not committed beyond the free physical memory. No swap-in/out
// counts (0). A difference below 1 MiB counts as no page file.
SwapMemory swap_memory_from(const WindowsMemoryFigures& figures);

namespace host {
extern const CollectorDescriptor MEMORY_COLLECTOR;
}  // namespace host

}  // namespace qv
