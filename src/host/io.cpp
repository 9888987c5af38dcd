/*
 * Parses /proc/diskstats into a fixed order of nine counters per disk and turns such records into
 * JSON. The parser tells the line layouts apart by their number of fields and brings them into the
 * order of host::DISK_IO_FIELDS, so io_records can name the values by position alone. A change to
 * that order has to be made in both branches of the parser as well.
 */
#include "host/io.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"

namespace qv {
namespace {

[[noreturn]] void malformed(std::string_view line) {
    throw std::runtime_error("/proc/diskstats: cannot interpret line '" + std::string(line.substr(0, 160)) + "'");
}

}  // namespace

// One line that cannot be interpreted throws and discards the disks parsed before it; blank lines
// are skipped.
std::vector<DiskIoCounters> parse_diskstats(std::string_view text) {
    std::vector<DiskIoCounters> disks;
    std::vector<std::string_view> f;
    for_each_line(text, [&](std::string_view line) {
        split_ws(line, f);
        if (f.empty()) return;
        // Reads f[i] without a bounds check, so it may be called only once the field count has
        // been tested.
        auto num = [&](std::size_t i) {
            auto v = parse_uint64(f[i]);
            if (!v) malformed(line);
            return *v;
        };
        DiskIoCounters d;
        auto& v = d.values;  // read_count write_count read_bytes write_bytes read_time write_time
                             // read_merged_count write_merged_count busy_time
        const std::size_t n = f.size();
        // Three fields (major, minor, name) come before the counters: 3 + 11 = 14, 3 + 15 = 18 and
        // 3 + 17 = 20. Counts from 15 to 17 match no layout and are refused.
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
        // Both layouts count sectors at positions 2 and 3, so the conversion is shared: 8 sectors
        // become 4096 bytes.
        v[2] *= host::DISKSTATS_SECTOR_SIZE;
        v[3] *= host::DISKSTATS_SECTOR_SIZE;
        disks.push_back(std::move(d));
    });
    return disks;
}

// Takes the vector by value because the names are moved out of it. A field_count above nine is
// cut, which keeps the loop inside both arrays.
Json io_records(std::vector<DiskIoCounters> disks, std::size_t field_count) {
    field_count = std::min(field_count, host::DISK_IO_FIELDS.size());
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(disks.size());
    for (auto& d : disks) {
        Json counters = Json::object();
        auto& members = counters.get_ref<Json::object_t&>();
        members.reserve(field_count);
        for (std::size_t f = 0; f < field_count; ++f) members.emplace_back(host::DISK_IO_FIELDS[f], d.values[f]);
        // Each disk gets an object of its own, which preserves the order of the input and keeps
        // two entries with equal names apart.
        Json entry = Json::object();
        entry.get_ref<Json::object_t&>().emplace_back(std::move(d.name), std::move(counters));
        out.push_back(std::move(entry));
    }
    return out;
}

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
