// Memory and swap on Linux: /proc/meminfo, /proc/vmstat, /proc/zoneinfo.
#include "host/linux/memory.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#include "core/debug.h"

namespace qv {
namespace {

enum : int { MEMORY_USER = 1, SWAP_USER = 2 };

}  // namespace

namespace {

// Bytes of /proc/vmstat read at a time; the swap lines come within the
// first 2 KiB on current kernels.
constexpr std::size_t VMSTAT_CHUNK = 2048;

// The value of the line "{name} {value}" of a vmstat text. A last line
// without '\n' counts only when `whole_file`.
std::optional<std::string_view> vmstat_value(std::string_view text, std::string_view name, bool whole_file) {
    std::size_t pos = 0;
    for (;;) {
        pos = text.find(name, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        const bool line_start = pos == 0 || text[pos - 1] == '\n';
        const std::size_t after = pos + name.size();
        if (line_start && after < text.size() && text[after] == ' ') {
            auto end = text.find('\n', after);
            if (end == std::string_view::npos) {
                if (!whole_file) return std::nullopt;  // the line is not complete yet
                end = text.size();
            }
            return trim_view(text.substr(after + 1, end - after - 1));
        }
        pos = after;
    }
}

std::int64_t require(const std::optional<std::int64_t>& value, const char* key) {
    if (!value) throw std::runtime_error(std::string("/proc/meminfo: no \"") + key + "\" line");
    return *value;
}

// Estimate of available memory for kernels that do not report
// "MemAvailable" (before 3.14): free memory above the low watermarks plus
// the part of page cache and reclaimable slab that can be freed.
std::int64_t estimate_available(const MemInfo& m, const std::string& proc_root, long page_size) {
    const std::int64_t free = *m.mem_free;
    const std::int64_t fallback = free + m.cached.value_or(0);
    if (!m.active_file || !m.inactive_file || !m.s_reclaimable) return fallback;
    auto zoneinfo = procfs::read_text_or_none(proc_root + "/zoneinfo");
    if (!zoneinfo) return fallback;
    std::int64_t low_pages = 0;
    std::vector<std::string_view> fields;
    procfs::for_each_line(*zoneinfo, [&](std::string_view line) {
        line = trim_view(line);
        if (line.substr(0, 3) != "low") return;
        procfs::split_ws(line, fields);
        auto v = fields.size() > 1 ? procfs::parse_int64(fields[1]) : std::nullopt;
        if (!v) throw std::runtime_error("/proc/zoneinfo: malformed line '" + std::string(line) + "'");
        low_pages += *v;
    });
    const double watermark_low = static_cast<double>(low_pages) * static_cast<double>(page_size);
    double avail = static_cast<double>(free) - watermark_low;
    double pagecache = static_cast<double>(*m.active_file + *m.inactive_file);
    pagecache -= std::min(pagecache / 2, watermark_low);
    avail += pagecache;
    const double reclaimable = static_cast<double>(*m.s_reclaimable);
    avail += reclaimable - std::min(reclaimable / 2.0, watermark_low);
    return static_cast<std::int64_t>(avail);
}

}  // namespace

MemoryStats::MemoryStats(std::string proc_root, const Clock& clock, long page_size)
    : proc_root_(std::move(proc_root)),
      page_size_(page_size > 0 ? page_size : ::sysconf(_SC_PAGESIZE)),
      meminfo_(proc_root_ + "/meminfo", clock) {
    if (page_size_ <= 0) page_size_ = 4096;
}

const MemInfo& MemoryStats::figures(int user) {
    auto r = meminfo_.take(user);
    if (!r.text) throw std::system_error(r.error, std::generic_category(), meminfo_.path());
    if (r.text != parsed_text_) {
        parsed_ = parse_meminfo(*r.text);
        parsed_text_ = r.text;
    }
    return parsed_;
}

LinuxVirtualMemory MemoryStats::virtual_memory() {
    std::lock_guard lock(mutex_);
    const MemInfo& m = figures(MEMORY_USER);
    LinuxVirtualMemory vm;
    vm.total = require(m.mem_total, "MemTotal");
    vm.free = require(m.mem_free, "MemFree");
    vm.buffers = m.buffers.value_or(0);
    // Like free(1), count reclaimable slab as cache.
    vm.cached = m.cached ? *m.cached + m.s_reclaimable.value_or(0) : 0;
    vm.shared = m.shmem ? *m.shmem : m.mem_shared.value_or(0);
    vm.active = m.active.value_or(0);
    if (m.inactive)
        vm.inactive = *m.inactive;
    else if (m.inact_dirty && m.inact_clean && m.inact_laundry)
        vm.inactive = *m.inact_dirty + *m.inact_clean + *m.inact_laundry;
    vm.slab = m.slab.value_or(0);

    vm.used = vm.total - vm.free - vm.cached - vm.buffers;
    // Inside some containers the cache figures are the host's: fall back.
    if (vm.used < 0) vm.used = vm.total - vm.free;

    vm.available = m.mem_available ? *m.mem_available : estimate_available(m, proc_root_, page_size_);
    if (vm.available < 0) vm.available = 0;
    if (vm.available > vm.total) vm.available = vm.free;
    vm.percent = memory_percent(vm.total - vm.available, vm.total);
    return vm;
}

SwapMemory MemoryStats::swap_memory() {
    std::lock_guard lock(mutex_);
    const MemInfo& m = figures(SWAP_USER);
    SwapMemory s;
    if (m.swap_total && m.swap_free) {
        s.total = *m.swap_total;
        s.free = *m.swap_free;
    } else {
        struct sysinfo info {};
        if (::sysinfo(&info) != 0) throw std::system_error(errno, std::generic_category(), "sysinfo");
        s.total = static_cast<std::int64_t>(info.totalswap) * info.mem_unit;
        s.free = static_cast<std::int64_t>(info.freeswap) * info.mem_unit;
    }
    s.used = s.total - s.free;
    s.percent = memory_percent(s.used, s.total);

    // pswpin / pswpout count pages. /proc/vmstat is long and the kernel
    // formats it as it is read: stop once both lines are in.
    const std::string path = proc_root_ + "/vmstat";
    std::string vmstat;
    try {
        vmstat = procfs::read_text_until(path, VMSTAT_CHUNK, [](std::string_view text) {
            return vmstat_value(text, "pswpin", false) && vmstat_value(text, "pswpout", false);
        });
    } catch (const std::system_error& e) {
        log(std::string("swap: ") + e.what() + "; swap-in/out set to 0", LogLevel::debug);
        return s;
    }
    auto sin = vmstat_value(vmstat, "pswpin", true);
    auto sout = vmstat_value(vmstat, "pswpout", true);
    if (!sin || !sout) {
        log("swap: no pswpin/pswpout in " + path + "; swap-in/out set to 0", LogLevel::debug);
        return s;
    }
    auto sin_pages = procfs::parse_int64(*sin);
    auto sout_pages = procfs::parse_int64(*sout);
    if (!sin_pages || !sout_pages)
        throw std::runtime_error(path + ": malformed pswpin/pswpout '" + std::string(*sin) + "', '" +
                                 std::string(*sout) + "'");
    s.sin = *sin_pages * page_size_;
    s.sout = *sout_pages * page_size_;
    return s;
}

Json to_json(const LinuxVirtualMemory& m) {
    // The fields of every system first, then Linux's own.
    Json j = memory_record(m);
    j["active"] = m.active;
    j["inactive"] = m.inactive;
    j["buffers"] = m.buffers;
    j["cached"] = m.cached;
    j["shared"] = m.shared;
    j["slab"] = m.slab;
    return j;
}

MemoryStats& process_memory_stats() {
    static MemoryStats stats;
    return stats;
}

Json memory() { return to_json(process_memory_stats().virtual_memory()); }

Json swap() { return to_json(process_memory_stats().swap_memory()); }

}  // namespace qv

