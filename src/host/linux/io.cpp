// Per-disk I/O counters of Linux: /proc/diskstats.
#include "host/linux/io.h"

namespace qv {

DiskIoStats::DiskIoStats(std::string proc_root) : path_(std::move(proc_root) + "/diskstats") {}

std::vector<DiskIoCounters> DiskIoStats::read() {
    std::lock_guard lock(mutex_);
    std::vector<DiskIoCounters> disks = parse_diskstats(procfs::read_text(path_));
    std::vector<Previous> next;
    next.reserve(disks.size());
    for (std::size_t i = 0; i < disks.size(); ++i) {
        DiskIoCounters& d = disks[i];
        Previous entry{d.name, d.values, {}};
        // Disks keep their place in the kernel's list; look there first.
        const Previous* prev = nullptr;
        if (i < previous_.size() && previous_[i].name == d.name) {
            prev = &previous_[i];
        } else {
            for (const auto& p : previous_)
                if (p.name == d.name) {
                    prev = &p;
                    break;
                }
        }
        // A disk seen for the first time (or again after it was gone) is
        // reported as it is.
        if (prev) {
            entry.carried = prev->carried;
            for (std::size_t f = 0; f < d.values.size(); ++f) {
                if (d.values[f] < prev->raw[f]) entry.carried[f] += prev->raw[f];
                d.values[f] += entry.carried[f];
            }
        }
        next.push_back(std::move(entry));
    }
    previous_ = std::move(next);
    return disks;
}

Json DiskIoStats::collect() { return io_records(read(), host::DISK_IO_FIELDS.size()); }

DiskIoStats& process_disk_io_stats() {
    static DiskIoStats stats;
    return stats;
}

Json io() { return process_disk_io_stats().collect(); }

}  // namespace qv

