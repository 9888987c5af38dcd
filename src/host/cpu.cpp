#include "host/cpu.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "core/env.h"
#include "platform/proc_stat.h"
#include "platform/processor.h"

namespace qv {
namespace {

enum : int { DATA_USER = 1, USAGE_USER = 2, COUNT_USER = 3 };

constexpr std::size_t MIN_CPU_FIELDS = 7;
constexpr std::size_t IDLE = 3, IOWAIT = 4, GUEST = 8, GUEST_NICE = 9;

long system_clock_ticks() { return procfs::clock_ticks().value_or(100); }

std::string line_excerpt(std::string_view line) {
    return std::string(line.substr(0, 80));
}

// Total time of a record. Guest time is already counted in user time and
// guest_nice in nice, so both are taken out.
double total_time(const std::array<double, 10>& t, std::size_t n) {
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) total += t[i];
    if (n > GUEST) total -= t[GUEST];
    if (n > GUEST_NICE) total -= t[GUEST_NICE];
    return total;
}

const CpuTimes* find_cpu(const std::vector<CpuTimes>& cpus, std::size_t hint, long cpu) {
    if (hint < cpus.size() && cpus[hint].cpu == cpu) return &cpus[hint];
    for (const auto& c : cpus)
        if (c.cpu == cpu) return &c;
    return nullptr;
}

}  // namespace

CpuTimesReading parse_cpu_times(std::string_view stat_text, long clock_ticks) {
    if (clock_ticks <= 0) clock_ticks = system_clock_ticks();
    const double ticks = static_cast<double>(clock_ticks);
    CpuTimesReading reading;
    std::vector<std::string_view> fields;
    bool have_total = false;
    procfs::for_each_line(stat_text, [&](std::string_view line) {
        if (line.substr(0, 3) != "cpu") return;
        procfs::split_ws(line, fields);
        if (fields.empty()) return;
        if (fields[0] == "cpu") {
            if (have_total) return;
            have_total = true;
            const std::size_t n = fields.size() - 1;
            if (n < MIN_CPU_FIELDS)
                throw std::runtime_error("/proc/stat: too few fields in line '" + line_excerpt(line) + "'");
            reading.field_count = std::min(n, host::CPU_TIME_FIELDS.size());
            return;
        }
        if (!have_total) throw std::runtime_error("/proc/stat: CPU line before the aggregate \"cpu\" line");
        CpuTimes cpu;
        auto id = procfs::parse_int64(fields[0].substr(3));
        if (!id || *id < 0 || fields.size() - 1 < reading.field_count)
            throw std::runtime_error("/proc/stat: malformed line '" + line_excerpt(line) + "'");
        cpu.cpu = static_cast<long>(*id);
        for (std::size_t i = 0; i < reading.field_count; ++i) {
            auto v = procfs::parse_uint64(fields[i + 1]);
            if (!v) throw std::runtime_error("/proc/stat: malformed line '" + line_excerpt(line) + "'");
            cpu.seconds[i] = static_cast<double>(*v) / ticks;
        }
        reading.cpus.push_back(cpu);
    });
    if (!have_total) throw std::runtime_error("/proc/stat: no \"cpu\" line");
    return reading;
}

CpuStats::CpuStats(std::string proc_root, const Clock& clock, long clock_ticks)
    : clock_ticks_(clock_ticks > 0 ? clock_ticks : system_clock_ticks()),
      stat_(proc_root + "/stat", clock) {}

CpuTimesReading CpuStats::read(int user) {
    auto r = stat_.take(user);
    if (!r.text) throw std::system_error(r.error, std::generic_category(), stat_.path());
    if (r.text != parsed_text_) {
        parsed_ = parse_cpu_times(*r.text, clock_ticks_);
        parsed_text_ = r.text;
    }
    return parsed_;
}

Json CpuStats::data() {
    std::lock_guard lock(mutex_);
    CpuTimesReading current = read(DATA_USER);
    const std::size_t n = current.field_count;
    // After a change of field layout (never on a running kernel) the old
    // reading cannot be compared.
    if (previous_.field_count != n) previous_ = CpuTimesReading{n, {}};

    Json out = Json::array();
    for (std::size_t i = 0; i < current.cpus.size(); ++i) {
        const CpuTimes& now = current.cpus[i];
        // CPUs are matched by number, so a CPU going offline does not shift
        // the others; a CPU without a previous reading is measured since boot.
        const CpuTimes* before = find_cpu(previous_.cpus, i, now.cpu);
        std::array<double, 10> delta{};
        for (std::size_t f = 0; f < n; ++f) {
            double d = now.seconds[f] - (before ? before->seconds[f] : 0.0);
            delta[f] = d > 0 ? d : 0.0;  // counters that went backwards count as 0
        }
        const double all = total_time(delta, n);
        double busy = all - delta[IDLE];
        if (n > IOWAIT) busy -= delta[IOWAIT];

        Json entry = Json::object();
        entry.get_ref<Json::object_t&>().reserve(n + 1);
        double busy_percent = 0.0;
        if (all > 0) busy_percent = std::clamp(round_decimal(busy / all * 100, 1), 0.0, 100.0);
        procfs::append_member(entry, "percentage", busy_percent);
        const double scale = all > 0 ? 100.0 / all : 0.0;
        for (std::size_t f = 0; f < n; ++f) {
            double p = round_decimal(delta[f] * scale, 1);
            procfs::append_member(entry, host::CPU_TIME_FIELDS[f], std::clamp(p, 0.0, 100.0));
        }
        out.push_back(std::move(entry));
    }
    previous_ = std::move(current);
    return out;
}

Json CpuStats::usage() {
    std::lock_guard lock(mutex_);
    CpuTimesReading current = read(USAGE_USER);
    Json out = Json::array();
    for (const auto& cpu : current.cpus) {
        Json times = Json::array();
        for (std::size_t f = 0; f < current.field_count; ++f) times.push_back(cpu.seconds[f]);
        out.push_back(std::move(times));
    }
    return out;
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

Json cpu_model() {
    return platform::processor_model();
}

Json cpu_count() { return process_cpu_stats().count(); }

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability CPU{
    .name = "cpu",
    .rank = 10,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/stat"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor CPU_COLLECTOR{
    .config_key = "cpu",
    .rows = {{"cpu", "cpu_data", call<cpu_data>},
             {"cpu_usage", "cpu_usage", call<cpu_usage>},
             {"cpu_model", "cpu_model", call<cpu_model>},
             {"cpu_count", "cpu_count", call<cpu_count>}},
    .gate = &CPU,
};
}  // namespace qv::host
