#pragma once
// Per-disk I/O counters of Linux: /proc/diskstats.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "host/io.h"
#include "platform/linux/procfs.h"

namespace qv {

// The readings with wrap handling: a counter that goes down between two
// calls (a 32-bit counter that wrapped, a device whose counters were reset)
// has its last value added to every later reading, so the reported figure
// never goes down. The carried amounts of a disk are dropped when the disk
// disappears.
class DiskIoStats {
public:
    explicit DiskIoStats(std::string proc_root = procfs::PROC_ROOT);

    std::vector<DiskIoCounters> read();
    Json collect();

private:
    struct Previous {
        std::string name;
        std::array<std::uint64_t, 9> raw;      // as read
        std::array<std::uint64_t, 9> carried;  // added to every reading
    };

    std::mutex mutex_;
    std::string path_;
    std::vector<Previous> previous_;
};

DiskIoStats& process_disk_io_stats();

}  // namespace qv
