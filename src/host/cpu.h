#pragma once
// Per-CPU times and percentages, processor model and CPU count.
#include "core/collector.h"
#include <array>
#include <cstdint>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv {

// Collectors (sample keys `cpu`, `cpu_usage`, `cpu_model`, `cpu_count`).
Json cpu_data();
Json cpu_usage();
Json cpu_model();
Json cpu_count();

namespace host {
// Names of the cumulative CPU time fields in the kernel's order. A kernel
// reports the first 7 to 10 of them; the records carry as many as the
// aggregate "cpu" line of /proc/stat has.
inline constexpr std::array<const char*, 10> CPU_TIME_FIELDS = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};
// Windows's fields: system is kernel time without idle time; interrupt and
// dpc are parts of it, reported apart.
inline constexpr std::array<const char*, 5> WINDOWS_CPU_TIME_FIELDS = {"user", "system", "idle", "interrupt",
                                                                        "dpc"};
}  // namespace host

struct CpuTimes {
    long cpu = -1;                      // N of the "cpuN" line
    std::array<double, 10> seconds{};   // the first `field_count` are used
};

struct CpuTimesReading {
    std::size_t field_count = 0;
    std::vector<CpuTimes> cpus;  // in the order of /proc/stat
};

// How the time fields of a reading add up, for the percentages.
struct CpuFieldLayout {
    const char* const* names;        // at least `field_count` of the reading
    std::size_t idle;                // the idle field
    std::size_t waiting = SIZE_MAX;  // not busy either (iowait); SIZE_MAX: none
    // Fields whose time another field already holds (guest in user); they
    // are not added to the total.
    std::array<bool, 10> nested{};
};

namespace host {
inline constexpr CpuFieldLayout LINUX_CPU_LAYOUT{
    .names = CPU_TIME_FIELDS.data(),
    .idle = 3,
    .waiting = 4,
    .nested = {false, false, false, false, false, false, false, false, true, true},
};
inline constexpr CpuFieldLayout WINDOWS_CPU_LAYOUT{
    .names = WINDOWS_CPU_TIME_FIELDS.data(),
    .idle = 2,
    .nested = {false, false, false, true, true},
};
}  // namespace host

// The `cpu` value between two readings: one object per CPU of `current`,
// `percentage` (busy share) first, then each field's share of the CPU's time,
// in percent rounded to one decimal. CPUs are matched by number; a CPU
// missing from `previous` (or every CPU when `previous` has another field
// count) is measured since boot. A counter that went backwards counts as 0.
Json cpu_percentages(const CpuTimesReading& previous, const CpuTimesReading& current, const CpuFieldLayout& layout);

// The `cpu_usage` value: one array of cumulative seconds per CPU.
Json cpu_times_arrays(const CpuTimesReading& reading);

// Parses the text of /proc/stat into per-CPU times in seconds (clock ticks
// divided by `clock_ticks`, 100 when not positive). Throws std::runtime_error when the text has no
// aggregate "cpu" line or a CPU line is malformed.
CpuTimesReading parse_cpu_times(std::string_view stat_text, long clock_ticks);

namespace host {
extern const CollectorDescriptor CPU_COLLECTOR;
}  // namespace host

}  // namespace qv
