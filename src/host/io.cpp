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
        v[2] *= host::DISKSTATS_SECTOR_SIZE;
        v[3] *= host::DISKSTATS_SECTOR_SIZE;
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

Json DiskIoStats::collect() {
    Json out = Json::array();
    auto disks = read();
    out.get_ref<Json::array_t&>().reserve(disks.size());
    for (auto& d : disks) {
        Json counters = Json::object();
        counters.get_ref<Json::object_t&>().reserve(d.values.size());
        for (std::size_t f = 0; f < d.values.size(); ++f)
            procfs::append_member(counters, host::DISK_IO_FIELDS[f], d.values[f]);
        Json entry = Json::object();
        procfs::append_member(entry, std::move(d.name), std::move(counters));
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

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability IO{
    .name = "io",
    .rank = 40,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/diskstats"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor IO_COLLECTOR{
    .config_key = "io",
    .rows = {{"io", "io", call<io>}},
    .gate = &IO,
};
}  // namespace qv::host
