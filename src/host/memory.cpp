/*
 * Parses the text of /proc/meminfo into byte counts, derives memory and swap figures from the
 * Windows numbers, and turns either kind of record into JSON. Both Windows conversions first
 * settle a total, then clamp the free part into it and take used as the rest, so used and free add
 * up to the total. One descriptor registers memory and swap behind a shared gate.
 */
#include "host/memory.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/text.h"

namespace qv {

MemInfo parse_meminfo(std::string_view text) {
    // Pairs each key with the member it fills, so supporting another line takes one more entry
    // here and a member in MemInfo.
    static const std::pair<std::string_view, std::optional<std::int64_t> MemInfo::*> KEYS[] = {
        {"MemTotal:", &MemInfo::mem_total},
        {"MemFree:", &MemInfo::mem_free},
        {"MemAvailable:", &MemInfo::mem_available},
        {"Buffers:", &MemInfo::buffers},
        {"Cached:", &MemInfo::cached},
        {"SReclaimable:", &MemInfo::s_reclaimable},
        {"Shmem:", &MemInfo::shmem},
        {"MemShared:", &MemInfo::mem_shared},
        {"Active:", &MemInfo::active},
        {"Inactive:", &MemInfo::inactive},
        {"Inact_dirty:", &MemInfo::inact_dirty},
        {"Inact_clean:", &MemInfo::inact_clean},
        {"Inact_laundry:", &MemInfo::inact_laundry},
        {"Slab:", &MemInfo::slab},
        {"Active(file):", &MemInfo::active_file},
        {"Inactive(file):", &MemInfo::inactive_file},
        {"SwapTotal:", &MemInfo::swap_total},
        {"SwapFree:", &MemInfo::swap_free},
    };
    MemInfo info;
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // The colon stays in the key and the whole key is compared, so "SwapCached:" cannot match
        // "Cached:", nor "Active(file):" match "Active:".
        auto key = line.substr(0, colon + 1);
        for (const auto& [name, member] : KEYS) {
            if (key != name) continue;
            // "Name:   12345 kB"
            auto value = trim_view(line.substr(colon + 1));
            // Drops the unit: "12345 kB" leaves "12345". Without a blank the position is npos and
            // the value stays whole.
            value = value.substr(0, value.find_first_of(" \t"));
            auto kib = parse_int64(value);
            // The upper bound is tested before the multiplication by 1024, which could otherwise
            // overflow a signed integer.
            if (!kib || *kib < 0 || *kib > INT64_MAX / 1024)
                throw std::runtime_error("/proc/meminfo: malformed line '" + std::string(line) + "'");
            info.*member = *kib * 1024;
            // Leaves only the lambda, so parsing goes on with the next line. If a key appears
            // twice, the later line wins.
            return;
        }
    });
    return info;
}

double memory_percent(std::int64_t used, std::int64_t total) {
    // Guards the division; a total of zero or less reports 0 percent.
    if (total <= 0) return 0.0;
    return round_decimal(static_cast<double>(used) / static_cast<double>(total) * 100, 1);
}

Json memory_record(const VirtualMemory& m) {
    Json j = Json::object();
    j["total"] = m.total;
    j["available"] = m.available;
    j["percent"] = m.percent;
    j["used"] = m.used;
    j["free"] = m.free;
    return j;
}

Json to_json(const SwapMemory& s) {
    Json j = Json::object();
    j["total"] = s.total;
    j["used"] = s.used;
    j["free"] = s.free;
    j["percent"] = s.percent;
    j["sin"] = s.sin;
    j["sout"] = s.sout;
    return j;
}

VirtualMemory virtual_memory_from(const WindowsMemoryFigures& f) {
    VirtualMemory vm;
    vm.total = std::max<std::int64_t>(f.total_phys, 0);
    // The total has to be made non-negative first, because std::clamp requires its lower bound not
    // to exceed the upper one.
    vm.available = std::clamp<std::int64_t>(f.avail_phys, 0, vm.total);
    vm.free = vm.available;
    vm.used = vm.total - vm.available;
    vm.percent = memory_percent(vm.used, vm.total);
    return vm;
}

namespace {
constexpr std::int64_t MIN_PAGE_FILE = 1 << 20;
}  // namespace

SwapMemory swap_memory_from(const WindowsMemoryFigures& f) {
    // The commit limit is physical memory plus the page files; what of it is
    // not committed, less the free physical memory, is free page file.
    SwapMemory s;
    s.total = std::max<std::int64_t>(f.commit_limit - f.total_phys, 0);
    // A page file has at least a megabyte; less is the two figures' rounding
    // (Wine's, say, on a host without swap), not a page file.
    if (s.total < MIN_PAGE_FILE) s.total = 0;
    // With a limit of 12 GiB, 8 GiB physical, 5 GiB committed and 6 GiB available, the total is 4
    // GiB, 7 GiB are uncommitted, 1 GiB is free and 3 GiB are used: 75 percent.
    const std::int64_t uncommitted = f.commit_limit - f.commit_total;
    // When the total was set to 0 above, the clamp forces free to 0, and used follows.
    s.free = std::clamp<std::int64_t>(uncommitted - f.avail_phys, 0, s.total);
    s.used = s.total - s.free;
    s.percent = memory_percent(s.used, s.total);
    return s;
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability MEMORY{
    .name = "memory",
    .rank = 20,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/meminfo"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor MEMORY_COLLECTOR{
    .config_key = "memory",
    .rows = {{"memory", "memory", call<memory>}, {"swap", "swap", call<swap>}},
    .gate = &MEMORY,
};
}  // namespace qv::host
