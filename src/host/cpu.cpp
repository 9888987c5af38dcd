/*
 * Turns the text of /proc/stat into cumulative seconds per CPU, and two such readings into
 * percentages. A reading carries the field count found on the aggregate line, and the later steps
 * go through that many fields of each CPU. Which fields are idle, waiting or part of another field
 * comes from the CpuFieldLayout passed in, so the same arithmetic serves the Linux and the Windows
 * fields.
 */
#include "host/cpu.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"
#include "platform/processor.h"

namespace qv {
namespace {

constexpr std::size_t MIN_CPU_FIELDS = 7;

std::string line_excerpt(std::string_view line) { return std::string(line.substr(0, 80)); }

// Total time of a record: the fields that no other field holds.
double total_time(const std::array<double, 10>& t, std::size_t n, const CpuFieldLayout& layout) {
    // With 30 s of user time that include 10 s of guest time, and 70 s idle, the total is 100 and
    // not 110.
    double total = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!layout.nested[i]) total += t[i];
    return total;
}

// Tries the position `hint` first, which matches as long as the set of CPUs is unchanged. If CPU 1
// has gone offline, CPU 2 moves to position 1, the hint fails and the scan finds it by number.
const CpuTimes* find_cpu(const std::vector<CpuTimes>& cpus, std::size_t hint, long cpu) {
    if (hint < cpus.size() && cpus[hint].cpu == cpu) return &cpus[hint];
    for (const auto& c : cpus)
        if (c.cpu == cpu) return &c;
    return nullptr;
}

// Appends without looking for an equal key, which keeps the order of insertion; the caller must
// pass each key once per object.
void append_member(Json& object, const char* key, double value) {
    object.get_ref<Json::object_t&>().emplace_back(key, value);
}

}  // namespace

// The aggregate line supplies the field count and its times are not kept. A malformed CPU line
// throws and discards the whole reading instead of leaving out one CPU.
CpuTimesReading parse_cpu_times(std::string_view stat_text, long clock_ticks) {
    if (clock_ticks <= 0) clock_ticks = 100;
    const double ticks = static_cast<double>(clock_ticks);
    CpuTimesReading reading;
    std::vector<std::string_view> fields;
    bool have_total = false;
    for_each_line(stat_text, [&](std::string_view line) {
        if (line.substr(0, 3) != "cpu") return;
        split_ws(line, fields);
        if (fields.empty()) return;
        if (fields[0] == "cpu") {
            if (have_total) return;
            have_total = true;
            const std::size_t n = fields.size() - 1;
            if (n < MIN_CPU_FIELDS)
                throw std::runtime_error("/proc/stat: too few fields in line '" + line_excerpt(line) + "'");
            // Capped at the ten named fields, which is also the size of CpuTimes::seconds; further
            // columns are ignored.
            reading.field_count = std::min(n, host::CPU_TIME_FIELDS.size());
            return;
        }
        // The order matters because field_count, set by the aggregate line, decides how many
        // values are read from each CPU line.
        if (!have_total) throw std::runtime_error("/proc/stat: CPU line before the aggregate \"cpu\" line");
        CpuTimes cpu;
        auto id = parse_int64(fields[0].substr(3));
        if (!id || *id < 0 || fields.size() - 1 < reading.field_count)
            throw std::runtime_error("/proc/stat: malformed line '" + line_excerpt(line) + "'");
        cpu.cpu = static_cast<long>(*id);
        for (std::size_t i = 0; i < reading.field_count; ++i) {
            auto v = parse_uint64(fields[i + 1]);
            if (!v) throw std::runtime_error("/proc/stat: malformed line '" + line_excerpt(line) + "'");
            // 250 ticks at 100 ticks per second become 2.5 seconds.
            cpu.seconds[i] = static_cast<double>(*v) / ticks;
        }
        reading.cpus.push_back(cpu);
    });
    if (!have_total) throw std::runtime_error("/proc/stat: no \"cpu\" line");
    return reading;
}

Json cpu_percentages(const CpuTimesReading& previous, const CpuTimesReading& current, const CpuFieldLayout& layout) {
    const std::size_t n = current.field_count;
    // After a change of field layout (never on a running system) the old
    // reading cannot be compared.
    const std::vector<CpuTimes> none;
    // Both operands are const lvalues, so the reference binds to one of the two vectors and
    // nothing is copied.
    const std::vector<CpuTimes>& before_cpus = previous.field_count == n ? previous.cpus : none;

    Json out = Json::array();
    for (std::size_t i = 0; i < current.cpus.size(); ++i) {
        const CpuTimes& now = current.cpus[i];
        // CPUs are matched by number, so a CPU going offline does not shift
        // the others; a CPU without a previous reading is measured since boot.
        const CpuTimes* before = find_cpu(before_cpus, i, now.cpu);
        std::array<double, 10> delta{};
        for (std::size_t f = 0; f < n; ++f) {
            double d = now.seconds[f] - (before ? before->seconds[f] : 0.0);
            delta[f] = d > 0 ? d : 0.0;  // counters that went backwards count as 0
        }
        const double all = total_time(delta, n, layout);
        // If user grew by 3 s, system by 1, idle by 5 and iowait by 1, then all is 10 and busy is
        // 10 - 5 - 1 = 4, or 40.0 percent. A `waiting` of SIZE_MAX fails the comparison with n, so
        // nothing more is subtracted.
        double busy = all - (layout.idle < n ? delta[layout.idle] : 0.0);
        if (layout.waiting < n) busy -= delta[layout.waiting];

        Json entry = Json::object();
        entry.get_ref<Json::object_t&>().reserve(n + 1);
        double busy_percent = 0.0;
        if (all > 0) busy_percent = std::clamp(round_decimal(busy / all * 100, 1), 0.0, 100.0);
        append_member(entry, "percentage", busy_percent);
        // When no counter moved, the scale is 0 and the fields read 0.0 instead of dividing by
        // zero. Nested fields get a share too, so the shares of one CPU can add up to more than
        // 100.
        const double scale = all > 0 ? 100.0 / all : 0.0;
        for (std::size_t f = 0; f < n; ++f) {
            double p = round_decimal(delta[f] * scale, 1);
            append_member(entry, layout.names[f], std::clamp(p, 0.0, 100.0));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Json cpu_times_arrays(const CpuTimesReading& reading) {
    Json out = Json::array();
    for (const auto& cpu : reading.cpus) {
        Json times = Json::array();
        for (std::size_t f = 0; f < reading.field_count; ++f) times.push_back(cpu.seconds[f]);
        out.push_back(std::move(times));
    }
    return out;
}

Json cpu_model() { return platform::processor_model(); }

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
