/*
 * Reads libvirt's statistics for the host and its domains and appends them as records to the
 * caller's MetricRecords. The CPU collector works through several sources that add to one total,
 * while the memory, disk and network collectors make one kind of query each. Helpers report a
 * failed call by raise_libvirt(), and the collectors catch that around each source, disk or group
 * of figures, so that one failure does not stop the rest. Statistic counts returned by the driver
 * are clamped before they size a buffer or bound a loop.
 */
#include "virt/libvirt/domain_stats.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"
#include "virt/libvirt/connection.h"

namespace qv::virt {

namespace {

// libvirt's names of the memory statistics, by tag.
constexpr const char* MEMORY_STAT_NAMES[] = {"swap_in",     "swap_out",    "major_fault",     "minor_fault",
                                             "unused",      "available",   "actual",          "rss",
                                             "usable",      "last_update", "disk_caches",     "hugetlb_pgalloc",
                                             "hugetlb_pgfail"};

// Upper bounds on what a driver may claim, so that a confused reply cannot
// make the agent allocate without limit.
constexpr int MAX_CPUS = 1 << 16;
constexpr int MAX_PARAMS = 256;
// Host CPUs asked for per call: 300 CPUs take three calls, for 128, 128 and 44. With MAX_PARAMS
// this limits one buffer to 128 * 256 = 32768 parameters.
constexpr int CPU_CHUNK = 128;

// Owns the parameters of one query. The entries start zeroed, so clearing those libvirt never
// filled is harmless, and the destructor releases any strings libvirt stored even when
// raise_libvirt() unwinds the caller.
struct ParamBuffer {
    std::vector<virTypedParameter> params;
    explicit ParamBuffer(std::size_t n) : params(n) {}
    ~ParamBuffer() { libvirt().typed_params_clear(params.data(), static_cast<int>(params.size())); }
};

// Per-CPU statistics over every host CPU; appends one record per entry
// that carries cpu_time and returns whether any was appended.
bool per_cpu_times(virDomainPtr dom, const Json& labels, unsigned long long& total, MetricRecords& out) {
    // With no buffer and 0 CPUs the call returns the number of host CPUs; with 1 CPU, as in the
    // next query, it returns the number of parameters per CPU.
    int ncpus = libvirt().domain_get_cpu_stats(dom, nullptr, 0, 0, 0, 0);
    if (ncpus < 0) raise_libvirt();
    int nparams = libvirt().domain_get_cpu_stats(dom, nullptr, 0, 0, 1, 0);
    if (nparams < 0) raise_libvirt();
    ncpus = std::min(ncpus, MAX_CPUS);
    nparams = std::min(nparams, MAX_PARAMS);
    bool any = false;
    // Without parameters there is no cpu_time to find; false sends the caller on to vcpu_times().
    if (nparams == 0) return false;
    for (int start = 0; start < ncpus; start += CPU_CHUNK) {
        int chunk = std::min(CPU_CHUNK, ncpus - start);
        ParamBuffer buf(static_cast<std::size_t>(nparams) * static_cast<std::size_t>(chunk));
        int got = libvirt().domain_get_cpu_stats(dom, buf.params.data(), static_cast<unsigned>(nparams), start,
                                       static_cast<unsigned>(chunk), 0);
        if (got < 0) raise_libvirt();
        // The driver may fill fewer parameters per CPU than there is room for; only the filled
        // ones are searched.
        got = std::min(got, nparams);
        for (int c = 0; c < chunk; ++c) {
            unsigned long long value = 0;
            // Each CPU's parameters start at a multiple of nparams, the room asked for, and not of
            // got: with nparams 3 and got 2, CPU 2 of the chunk starts at index 6.
            virTypedParameterPtr cpu = &buf.params[static_cast<std::size_t>(c) * nparams];
            // The lookup returns 1 only when the field was found with the right type; a CPU
            // without it gets no record.
            if (libvirt().typed_params_get_ullong(cpu, got, "cpu_time", &value) != 1) continue;
            // c counts within the chunk, so start is added back: the third CPU of the second chunk
            // is 128 + 2 = 130.
            out.append("vm_vcpu_time_nanoseconds_total", value, with_label(labels, "vcpu", std::to_string(start + c)));
            total += value;
            any = true;
        }
    }
    return any;
}

// Fallback for drivers without per-CPU statistics: one record per virtual CPU, labelled with the
// number libvirt gives it. The null CPU map says that placement is not wanted.
void vcpu_times(virDomainPtr dom, int max_vcpus, const Json& labels, unsigned long long& total, MetricRecords& out) {
    // At least one entry, so that data() points at real storage, and at most MAX_CPUS whatever the
    // driver claimed.
    std::vector<virVcpuInfo> info(static_cast<std::size_t>(std::clamp(max_vcpus, 1, MAX_CPUS)));
    int got = libvirt().domain_get_vcpus(dom, info.data(), static_cast<int>(info.size()), nullptr, 0);
    if (got < 0) raise_libvirt();
    got = std::min(got, static_cast<int>(info.size()));
    for (int i = 0; i < got; ++i) {
        const virVcpuInfo& vcpu = info[static_cast<std::size_t>(i)];
        // A zero time adds no record. If all are zero, total stays 0 and the caller goes on to the
        // next source.
        if (vcpu.cpuTime == 0) continue;
        out.append("vm_vcpu_time_nanoseconds_total", vcpu.cpuTime,
                   with_label(labels, "vcpu", std::to_string(vcpu.number)));
        total += vcpu.cpuTime;
    }
}

// The domain's CPU time as a single figure: start CPU -1 with a count of 1 selects the total
// instead of a host CPU. The first call learns the parameter count, the second fetches them.
unsigned long long total_cpu_time(virDomainPtr dom) {
    int nparams = libvirt().domain_get_cpu_stats(dom, nullptr, 0, -1, 1, 0);
    if (nparams < 0) raise_libvirt();
    nparams = std::min(nparams, MAX_PARAMS);
    if (nparams == 0) return 0;
    ParamBuffer buf(static_cast<std::size_t>(nparams));
    int got = libvirt().domain_get_cpu_stats(dom, buf.params.data(), static_cast<unsigned>(nparams), -1, 1, 0);
    if (got < 0) raise_libvirt();
    unsigned long long value = 0;
    // The result needs no check: a missing cpu_time leaves value at 0, which the caller takes as
    // no answer.
    libvirt().typed_params_get_ullong(buf.params.data(), std::min(got, nparams), "cpu_time", &value);
    return value;
}

// One disk's counters from either form of the query. Fields the driver does not supply stay 0.
struct BlockStats {
    long long rd_bytes = 0, wr_bytes = 0, rd_ops = 0, wr_ops = 0;
    long long rd_time = 0, wr_time = 0, flush_ops = 0, flush_time = 0;
};

// Tries the typed query first and turns to the fixed record only when the driver does not support
// it. Any other failure is thrown and costs the caller this one disk.
BlockStats block_stats(virDomainPtr dom, const std::string& disk) {
    BlockStats s;
    int nparams = 0;
    // The null buffer makes this a question about size: libvirt writes the parameter count into
    // nparams.
    if (libvirt().domain_block_stats_flags(dom, disk.c_str(), nullptr, &nparams, 0) == 0) {
        nparams = std::clamp(nparams, 0, MAX_PARAMS);
        // The minimum of one entry keeps the buffer pointer non-null when the driver reports no
        // parameters, since null would ask for the count again.
        ParamBuffer buf(static_cast<std::size_t>(std::max(nparams, 1)));
        if (libvirt().domain_block_stats_flags(dom, disk.c_str(), buf.params.data(), &nparams, 0) < 0) raise_libvirt();
        // The call rewrites nparams with the number it filled, so it is bounded by the buffer
        // again before the lookups.
        nparams = std::clamp(nparams, 0, static_cast<int>(buf.params.size()));
        const std::pair<const char*, long long*> fields[] = {
            {VIR_DOMAIN_BLOCK_STATS_READ_BYTES, &s.rd_bytes},
            {VIR_DOMAIN_BLOCK_STATS_WRITE_BYTES, &s.wr_bytes},
            {VIR_DOMAIN_BLOCK_STATS_READ_REQ, &s.rd_ops},
            {VIR_DOMAIN_BLOCK_STATS_WRITE_REQ, &s.wr_ops},
            {VIR_DOMAIN_BLOCK_STATS_READ_TOTAL_TIMES, &s.rd_time},
            {VIR_DOMAIN_BLOCK_STATS_WRITE_TOTAL_TIMES, &s.wr_time},
            {VIR_DOMAIN_BLOCK_STATS_FLUSH_REQ, &s.flush_ops},
            {VIR_DOMAIN_BLOCK_STATS_FLUSH_TOTAL_TIMES, &s.flush_time},
        };
        // A lookup that finds nothing leaves its target at 0, so drivers may offer any subset of
        // the fields.
        for (const auto& [field, value] : fields)
            libvirt().typed_params_get_llong(buf.params.data(), nparams, field, value);
        return s;
    }
    // Drivers without the typed form (libvirt's test driver among them)
    // still answer the fixed record; its fields hold -1 where unknown.
    virErrorPtr err = libvirt().get_last_error();
    // The error must be read before another libvirt call can replace it. It belongs to libvirt and
    // is not freed.
    if (!err || err->code != VIR_ERR_NO_SUPPORT) raise_libvirt();
    virDomainBlockStatsStruct legacy{};
    if (libvirt().domain_block_stats(dom, disk.c_str(), &legacy, sizeof legacy) < 0) raise_libvirt();
    // Turns the -1 of an unknown counter into 0, as for a missing typed field. The record has no
    // times or flushes, so those stay 0 and collect_disk_metrics() leaves them out.
    auto known = [](long long v) { return v < 0 ? 0 : v; };
    s.rd_ops = known(legacy.rd_req);
    s.rd_bytes = known(legacy.rd_bytes);
    s.wr_ops = known(legacy.wr_req);
    s.wr_bytes = known(legacy.wr_bytes);
    return s;
}

}  // namespace

void collect_host_metrics(virConnectPtr conn, const DomainList& domains, MetricRecords& out) {
    const Json host = {{"hypervisor", "kvm"}};
    try {
        virNodeInfo info{};
        if (libvirt().node_get_info(conn, &info) < 0) raise_libvirt();
        out.append("hypervisor_vcpus_total", info.cpus, host);
        // libvirt gives the memory in KiB. The division drops any part of a MiB before scaling to
        // bytes: 2047 KiB becomes 1 MiB, or 1048576 bytes.
        out.append("hypervisor_memory_bytes", static_cast<uint64_t>(info.memory / 1024) * 1048576ULL, host);
        out.append("hypervisor_domains_total", domains.size(), host);
        int running = 0;
        // domain_state() throws when a state cannot be read. The running count is then left out,
        // but the three records already appended stay.
        for (int i = 0; i < domains.size(); ++i)
            if (domain_state(domains[i]) == VIR_DOMAIN_RUNNING) ++running;
        out.append("hypervisor_domains_running", running, host);
    } catch (const std::exception& e) {
        log(fmt::format("Error collecting hypervisor metrics: {}", e.what()), LogLevel::debug);
    }
}

void collect_cpu_metrics(virDomainPtr dom, const Json& labels, MetricRecords& out) {
    unsigned long long total = 0;
    // Outside any try block on purpose of the contract: this failure reaches the caller, before
    // any record has been appended.
    int max_vcpus = libvirt().domain_get_max_vcpus(dom);
    if (max_vcpus < 0) raise_libvirt();
    // A reported maximum of 0 still counts as one vCPU, both in the record and as the room given
    // to vcpu_times().
    int vcpu_count = std::max(1, max_vcpus);

    bool have_per_cpu = false;
    try {
        have_per_cpu = per_cpu_times(dom, labels, total, out);
    } catch (const LibvirtError& e) {
        // Drivers without this query are expected, so messages that mention missing support or
        // cgroups are dropped; the comparison is on lowered text.
        std::string msg = lower(e.what());
        if (msg.find("not supported") == std::string::npos && msg.find("cgroup") == std::string::npos)
            log(fmt::format("Per-CPU statistics query (virDomainGetCPUStats) failed unexpectedly: {}", e.what()), LogLevel::debug);
    } catch (const std::exception& e) {
        log(fmt::format("Error getting per-vCPU stats: {}", e.what()), LogLevel::debug);
    }

    if (!have_per_cpu) {
        try {
            vcpu_times(dom, vcpu_count, labels, total, out);
        } catch (const LibvirtError& e) {
            if (lower(e.what()).find("not implemented") == std::string::npos)
                log(fmt::format("vCPU query (virDomainGetVcpus) failed: {}", e.what()), LogLevel::debug);
        } catch (const std::exception& e) {
            log(fmt::format("Could not parse the result of the vCPU query: {}", e.what()), LogLevel::debug);
        }
    }

    // Zero means that no source so far has given a time, so the two sources below, which give only
    // a domain total, are tried in turn.
    if (total == 0) {
        try {
            total = total_cpu_time(dom);
        } catch (const std::exception& e) {
            log(fmt::format("Error getting total CPU stats: {}", e.what()), LogLevel::debug);
        }
    }
    if (total == 0) {
        virDomainInfo info{};
        if (libvirt().domain_get_info(dom, &info) == 0)
            total = info.cpuTime;
        else
            log(fmt::format("Could not read the CPU time from the domain information: {}", last_libvirt_message()),
                LogLevel::debug);
    }
    // Appended even when every source failed, with the value 0.
    out.append("vm_cpu_time_nanoseconds_total", total, labels);
    out.append("vm_vcpu_count", vcpu_count, labels);
}

void collect_memory_metrics(virDomainPtr dom, const Json& labels, MetricRecords& out) {
    try {
        virDomainMemoryStatStruct stats[VIR_DOMAIN_MEMORY_STAT_NR] = {};
        int n = libvirt().domain_memory_stats(dom, stats, VIR_DOMAIN_MEMORY_STAT_NR, 0);
        if (n < 0) raise_libvirt();
        // Indexed by tag, so the order of the reply does not matter. A missing tag stays empty.
        std::vector<std::optional<unsigned long long>> by_tag(std::size(MEMORY_STAT_NAMES));
        std::string keys;
        for (int i = 0; i < std::min(n, static_cast<int>(VIR_DOMAIN_MEMORY_STAT_NR)); ++i) {
            int tag = stats[i].tag;
            // by_tag is as long as MEMORY_STAT_NAMES, so this one check guards both lookups below
            // and skips tags that have no name here.
            if (tag < 0 || static_cast<std::size_t>(tag) >= by_tag.size()) continue;
            by_tag[static_cast<std::size_t>(tag)] = stats[i].val;
            if (!keys.empty()) keys += ", ";
            keys += MEMORY_STAT_NAMES[tag];
        }
        // A missing figure and a reported 0 are treated alike, here and in the rows below. The
        // keys show what the driver did send.
        if (by_tag[VIR_DOMAIN_MEMORY_STAT_RSS].value_or(0) == 0)
            log(fmt::format("RSS metric unavailable. Available keys: {}", keys), LogLevel::debug);
        const std::pair<const char*, int> rows[] = {
            {"vm_memory_assigned_bytes", VIR_DOMAIN_MEMORY_STAT_ACTUAL_BALLOON},
            {"vm_memory_balloon_bytes", VIR_DOMAIN_MEMORY_STAT_USABLE},
            {"vm_memory_rss_bytes", VIR_DOMAIN_MEMORY_STAT_RSS},
            {"vm_memory_available_bytes", VIR_DOMAIN_MEMORY_STAT_AVAILABLE},
            {"vm_memory_swap_in_bytes", VIR_DOMAIN_MEMORY_STAT_SWAP_IN},
            {"vm_memory_swap_out_bytes", VIR_DOMAIN_MEMORY_STAT_SWAP_OUT},
        };
        for (const auto& [metric, tag] : rows) {
            // These figures arrive in KiB: 2048 becomes 2097152 bytes.
            unsigned long long kib = by_tag[static_cast<std::size_t>(tag)].value_or(0);
            if (kib != 0) out.append(metric, kib * 1024ULL, labels);
        }
    } catch (const std::exception& e) {
        log(fmt::format("Error collecting memory metrics: {}", e.what()), LogLevel::debug);
    }
}

void collect_disk_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& disks,
                          MetricRecords& out) {
    for (const auto& disk : disks) {
        BlockStats s;
        try {
            s = block_stats(dom, disk);
        } catch (const std::exception& e) {
            log(fmt::format("Error collecting disk metrics for device {}: {}", log_safe(disk, LIBVIRT_LOGGED_BYTES),
                            e.what()),
                LogLevel::debug);
            // Only this disk is passed over; records of earlier disks stay and later ones are
            // still read.
            continue;
        }
        Json l = with_label(labels, "device", disk);
        out.append("vm_disk_read_bytes_total", s.rd_bytes, l);
        out.append("vm_disk_write_bytes_total", s.wr_bytes, l);
        out.append("vm_disk_read_operations_total", s.rd_ops, l);
        out.append("vm_disk_write_operations_total", s.wr_ops, l);
        // The four basic counters are written even at 0. Times and flushes need a positive value,
        // because 0 may also mean that the driver did not supply them.
        if (s.rd_time > 0) out.append("vm_disk_read_time_nanoseconds_total", s.rd_time, l);
        if (s.wr_time > 0) out.append("vm_disk_write_time_nanoseconds_total", s.wr_time, l);
        if (s.flush_ops > 0) out.append("vm_disk_flush_operations_total", s.flush_ops, l);
        if (s.flush_time > 0) out.append("vm_disk_flush_time_nanoseconds_total", s.flush_time, l);
    }
}

void collect_network_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& interfaces,
                             MetricRecords& out) {
    for (const auto& iface : interfaces) {
        // Zeroed afresh for each interface, so that no figure carries over from the one before.
        virDomainInterfaceStatsStruct s{};
        if (libvirt().domain_interface_stats(dom, iface.c_str(), &s, sizeof s) < 0) {
            // Nothing is thrown here, so the message is fetched at once, before the next
            // interface's call can replace it.
            log(fmt::format("Error collecting network metrics for interface {}: {}", log_safe(iface, LIBVIRT_LOGGED_BYTES),
                            last_libvirt_message()),
                LogLevel::debug);
            continue;
        }
        Json l = with_label(labels, "device", iface);
        out.append("vm_network_receive_bytes_total", s.rx_bytes, l);
        out.append("vm_network_transmit_bytes_total", s.tx_bytes, l);
        out.append("vm_network_receive_packets_total", s.rx_packets, l);
        out.append("vm_network_transmit_packets_total", s.tx_packets, l);
        out.append("vm_network_receive_drops_total", s.rx_drop, l);
        out.append("vm_network_transmit_drops_total", s.tx_drop, l);
        out.append("vm_network_receive_errors_total", s.rx_errs, l);
        out.append("vm_network_transmit_errors_total", s.tx_errs, l);
    }
}

}  // namespace qv::virt

