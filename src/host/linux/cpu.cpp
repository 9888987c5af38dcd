// The CPU readings of Linux: /proc/stat.
#include "host/linux/cpu.h"

#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "platform/linux/proc_stat.h"

namespace qv {
namespace {

// Turns the text of /proc/stat into per-CPU shares, cumulative seconds and a CPU count. Each of
// the three calls takes the text under its own user number, and the parsed result is kept until a
// different text arrives. A mutex guards that state, and data() also moves the baseline its next
// call measures from.
enum : int { DATA_USER = 1, USAGE_USER = 2, COUNT_USER = 3 };

long system_clock_ticks() { return procfs::clock_ticks().value_or(100); }

}  // namespace

CpuStats::CpuStats(std::string proc_root, const Clock& clock, long clock_ticks)
    : clock_ticks_(clock_ticks > 0 ? clock_ticks : system_clock_ticks()),
      stat_(proc_root + "/stat", clock) {}

CpuTimesReading CpuStats::read(int user) {
    auto r = stat_.take(user);
    if (!r.text) throw std::system_error(r.error, std::generic_category(), stat_.path());
    // Compares pointers, not characters. Holding the old text in parsed_text_ keeps its address
    // from being reused, so a new text cannot pass for the parsed one.
    if (r.text != parsed_text_) {
        parsed_ = parse_cpu_times(*r.text, clock_ticks_);
        parsed_text_ = r.text;
    }
    return parsed_;
}

Json CpuStats::data() {
    std::lock_guard lock(mutex_);
    CpuTimesReading current = read(DATA_USER);
    Json out = cpu_percentages(previous_, current, host::LINUX_CPU_LAYOUT);
    // Replaced only after a successful read, so a failed one leaves the baseline in place.
    previous_ = std::move(current);
    return out;
}

Json CpuStats::usage() {
    std::lock_guard lock(mutex_);
    return cpu_times_arrays(read(USAGE_USER));
}

Json CpuStats::count() {
    std::lock_guard lock(mutex_);
    try {
        return static_cast<std::int64_t>(read(COUNT_USER).cpus.size());
    } catch (const std::exception&) {
        // Without a usable /proc/stat, ask the C library.
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (n < 1) return nullptr;
        return static_cast<std::int64_t>(n);
    }
}

CpuStats& process_cpu_stats() {
    static CpuStats stats;
    return stats;
}

Json cpu_data() { return process_cpu_stats().data(); }

Json cpu_usage() { return process_cpu_stats().usage(); }

Json cpu_count() { return process_cpu_stats().count(); }

}  // namespace qv
