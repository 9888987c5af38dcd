#pragma once
// The memory and swap readings of Linux: /proc/meminfo, /proc/vmstat and,
// on old kernels, /proc/zoneinfo.
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "host/memory.h"
#include "platform/linux/procfs.h"

namespace qv {

// The memory figures of Linux: every system's, then its own.
struct LinuxVirtualMemory : VirtualMemory {
    std::int64_t active = 0;
    std::int64_t inactive = 0;
    std::int64_t buffers = 0;
    std::int64_t cached = 0;  // page cache plus reclaimable slab, as free(1) shows it
    std::int64_t shared = 0;
    std::int64_t slab = 0;
};

// The Linux `memory` record: memory_record()'s members, then active,
// inactive, buffers, cached, shared, slab.
Json to_json(const LinuxVirtualMemory& m);

// The memory and swap readings. Both share one read of /proc/meminfo per
// cycle. /proc/zoneinfo is read only on kernels without "MemAvailable".
class MemoryStats {
public:
    // page_size 0: the system's page size.
    explicit MemoryStats(std::string proc_root = procfs::PROC_ROOT, const Clock& clock = system_clock(),
                         long page_size = 0);

    LinuxVirtualMemory virtual_memory();
    SwapMemory swap_memory();

private:
    const MemInfo& figures(int user);

    std::mutex mutex_;
    std::string proc_root_;
    long page_size_;
    procfs::SharedReading meminfo_;
    std::shared_ptr<const std::string> parsed_text_;  // the text `parsed_` came from
    MemInfo parsed_;
};

MemoryStats& process_memory_stats();

}  // namespace qv
