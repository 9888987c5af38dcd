#include "host/io.h"

#include <stdexcept>

namespace qv {
namespace {

[[noreturn]] void malformed(std::string_view line) {
    throw std::runtime_error("/proc/diskstats: cannot interpret line '" + std::string(line.substr(0, 160)) + "'");
}

}  // namespace

std::vector<DiskIoCounters> parse_diskstats(std::string_view text) {
    std::vector<DiskIoCounters> disks;
    std::vector<std::string_view> f;
    procfs::for_each_line(text, [&](std::string_view line) {
        procfs::split_ws(line, f);
        if (f.empty()) return;
        auto num = [&](std::size_t i) {
            auto v = procfs::parse_uint64(f[i]);
            if (!v) malformed(line);
            return *v;
        };
        DiskIoCounters d;
        auto& v = d.values;  // read_count write_count read_bytes write_bytes read_time write_time
                             // read_merged_count write_merged_count busy_time
        const std::size_t n = f.size();
        if (n == 14 || n >= 18) {
            // Whole disk: 11 counters (up to 4.17), 15 (4.18+), 17 (5.5+).
            d.name = std::string(f[2]);
            v = {num(3), num(7), num(5), num(9), num(6), num(10), num(4), num(8), num(12)};
        } else if (n == 7) {
            d.name = std::string(f[2]);
            // Partition on 2.6 kernels: reads, sectors read, writes, sectors written.
            v = {num(3), num(5), num(4), num(6), 0, 0, 0, 0, 0};
        } else {
            malformed(line);
        }
        v[2] *= DISKSTATS_SECTOR_SIZE;
        v[3] *= DISKSTATS_SECTOR_SIZE;
        disks.push_back(std::move(d));
    });
    return disks;
}

}  // namespace qv

namespace qv {

DiskIoStats::DiskIoStats(std::string proc_root) : path_(std::move(proc_root) + "/diskstats") {}

std::vector<DiskIoCounters> DiskIoStats::read() {
    std::lock_guard lock(mutex_);
    std::vector<DiskIoCounters> disks = parse_diskstats(procfs::read_text(path_));

    // Disk names are unique in the kernel's list; keep the first entry's
    // place and the last entry's values should one ever repeat.
    std::map<std::string, std::array<std::uint64_t, 9>> raw;
    for (std::size_t i = 0; i < disks.size();) {
        auto [it, inserted] = raw.try_emplace(disks[i].name, disks[i].values);
        if (inserted) {
            ++i;
            continue;
        }
        it->second = disks[i].values;
        for (auto& d : disks)
            if (d.name == disks[i].name) {
                d.values = disks[i].values;
                break;
            }
        disks.erase(disks.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (have_previous_) {
        for (auto it = carried_.begin(); it != carried_.end();)
            it = raw.count(it->first) ? std::next(it) : carried_.erase(it);
        for (auto& d : disks) {
            auto prev = previous_.find(d.name);
            if (prev == previous_.end()) continue;  // a new disk: its values as they are
            auto& carry = carried_[d.name];
            for (std::size_t f = 0; f < d.values.size(); ++f) {
                if (d.values[f] < prev->second[f]) carry[f] += prev->second[f];
                d.values[f] += carry[f];
            }
        }
    }
    previous_ = std::move(raw);
    have_previous_ = true;
    return disks;
}

Json DiskIoStats::collect() {
    Json out = Json::array();
    for (const auto& d : read()) {
        Json counters = Json::object();
        for (std::size_t f = 0; f < d.values.size(); ++f) counters[DISK_IO_FIELDS[f]] = d.values[f];
        Json entry = Json::object();
        entry[d.name] = std::move(counters);
        out.push_back(std::move(entry));
    }
    return out;
}

DiskIoStats& process_disk_io_stats() {
    static DiskIoStats stats;
    return stats;
}

Json io() { return process_disk_io_stats().collect(); }

}  // namespace qv
