#pragma once
// The CPU readings of Linux: /proc/stat, read once per cycle for the three
// collectors that use it.
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "host/cpu.h"
#include "platform/linux/procfs.h"

namespace qv {

// The per-CPU readings behind `cpu_data`, `cpu_usage` and `cpu_count`, with
// the previous reading from which the percentages are computed. The three
// collectors share one read of /proc/stat per cycle.
class CpuStats {
public:
    // clock_ticks 0: the system's ticks per second.
    explicit CpuStats(std::string proc_root = procfs::PROC_ROOT, const Clock& clock = system_clock(),
                      long clock_ticks = 0);

    // One object per CPU: `percentage` (busy share since the previous call)
    // followed by each time field's share since the previous call, in
    // percent rounded to one decimal. The first call measures since boot.
    Json data();

    // One array per CPU: cumulative seconds per time field.
    Json usage();

    // The number of online CPUs (those /proc/stat lists); null when it
    // cannot be told.
    Json count();

private:
    CpuTimesReading read(int user);

    std::mutex mutex_;
    long clock_ticks_;
    procfs::SharedReading stat_;
    std::shared_ptr<const std::string> parsed_text_;  // the text `parsed_` came from
    CpuTimesReading parsed_;
    CpuTimesReading previous_;
};

// The process-wide instance the collectors use.
CpuStats& process_cpu_stats();

}  // namespace qv
