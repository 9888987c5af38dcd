#include "virt/qemu.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/debug.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/options.h"
#include "core/text.h"

#if QV_HAVE_LIBVIRT
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#endif

namespace qv {

std::string state_name(int state) {
    if (state >= 0 && static_cast<std::size_t>(state) < STATE_MAP.size()) return STATE_MAP[static_cast<std::size_t>(state)];
    return std::to_string(state);
}

QemuOptions QemuOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"uri"}, "qemu_metrics");
    QemuOptions out;
    if (!options.is_object()) return out;
    auto it = options.find("uri");
    if (it == options.end() || it->is_null()) return out;
    if (!it->is_string())
        throw OptionError("qemu_metrics() option 'uri' must be a text, not " + std::string(it->type_name()));
    out.uri = it->get<std::string>();
    return out;
}

// ---------------------------------------------------------------------------
// Domain description

DomainDevices parse_domain_devices(const std::string& xml) {
    DomainDevices out;
    pugi::xml_document doc;
    // A description that breaks off still yields the elements before the
    // fault: pugixml keeps what it has parsed.
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) out.error = fmt::format("{} at offset {}", parsed.description(), parsed.offset);
    for (const auto& hit : doc.select_nodes("//devices/disk")) {
        pugi::xml_node target = hit.node().child("target");
        std::string dev = target ? target.attribute("dev").value() : "";
        if (!dev.empty()) out.disks.push_back(dev);
    }
    for (const auto& hit : doc.select_nodes("//devices/interface/target")) {
        std::string dev = hit.node().attribute("dev").value();
        if (!dev.empty()) out.interfaces.push_back(dev);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Connection URI

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query names as libvirt reads them: percent-escapes and '+' decoded.
std::string unescape_query_part(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace

std::string refused_libvirt_uri(const std::string& uri) {
    auto colon = uri.find(':');
    std::string scheme = lower(uri.substr(0, colon == std::string::npos ? 0 : colon));
    auto plus = scheme.find('+');
    if (plus != std::string::npos) {
        std::string transport = scheme.substr(plus + 1);
        for (const char* t : {"ext", "ssh", "libssh", "libssh2"})
            if (transport == t) return fmt::format("the transport '{}' starts a local program and is not used", t);
    }
    auto query = uri.find('?');
    if (query == std::string::npos) return {};
    std::string_view rest(uri);
    rest.remove_prefix(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        auto amp = rest.find_first_of("&;");
        std::string_view param = rest.substr(0, amp);
        std::string name = lower(trim_view(unescape_query_part(param.substr(0, param.find('=')))));
        if (name == "command" || name == "netcat")
            return fmt::format("the parameter '{}' names a local program and is not used", name);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

// ---------------------------------------------------------------------------
// Uptime of a running domain

std::string qemu_run_dir(const std::string& canonical_uri) {
    // Only the local QEMU driver: a remote URI names someone else's processes.
    auto query = canonical_uri.find('?');
    std::string base = canonical_uri.substr(0, query);
    if (base == "qemu:///system") return "/run/libvirt/qemu";
    if (base == "qemu:///session") {
        auto runtime = get_env("XDG_RUNTIME_DIR");
        if (runtime && !runtime->empty()) return *runtime + "/libvirt/qemu/run";
    }
    return {};
}

namespace {

constexpr std::size_t MAX_SMALL_FILE = 64 * 1024;

std::optional<long long> parse_whole(std::string_view text) {
    text = trim_view(text);
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<long long> boot_time(const std::string& proc_root) {
    auto text = read_regular_file(proc_root + "/stat", 1 << 20);
    if (!text) return std::nullopt;
    auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    auto end = text->find('\n', at + 1);
    return parse_whole(std::string_view(*text).substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
}

// QEMU takes "-name guest=NAME,..." with commas in NAME doubled.
bool runs_guest(const std::string& cmdline, const std::string& name) {
    std::string escaped;
    for (char c : name) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    std::string want = "guest=" + escaped;
    std::size_t pos = 0;
    while (pos < cmdline.size()) {
        auto end = cmdline.find('\0', pos);
        if (end == std::string::npos) end = cmdline.size();
        std::string_view arg(cmdline.data() + pos, end - pos);
        if (arg.substr(0, want.size()) == want && (arg.size() == want.size() || arg[want.size()] == ',')) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::optional<double> qemu_process_start_time(const std::string& run_dir, const std::string& name,
                                              const std::string& proc_root) {
    if (run_dir.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    auto pid_text = read_regular_file(run_dir + "/" + name + ".pid", 64);
    if (!pid_text) return std::nullopt;
    auto pid = parse_whole(*pid_text);
    if (!pid || *pid <= 0) return std::nullopt;
    std::string proc = proc_root + "/" + std::to_string(*pid);
    auto cmdline = read_regular_file(proc + "/cmdline", MAX_SMALL_FILE);
    if (!cmdline || !runs_guest(*cmdline, name)) return std::nullopt;
    auto stat = read_regular_file(proc + "/stat", MAX_SMALL_FILE);
    if (!stat) return std::nullopt;
    // Fields after the command name, which is in parentheses and may hold
    // anything; the start time is field 22, the 20th after ")".
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::optional<long long> start_ticks;
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        auto end = rest.find(' ', i);
        if (end == std::string_view::npos) end = rest.size();
        if (end > i && ++field == 22) {
            start_ticks = parse_whole(rest.substr(i, end - i));
            break;
        }
        i = end;
    }
    auto btime = boot_time(proc_root);
    long ticks = sysconf(_SC_CLK_TCK);
    if (!start_ticks || !btime || ticks <= 0) return std::nullopt;
    return static_cast<double>(*btime) + static_cast<double>(*start_ticks) / static_cast<double>(ticks);
}

// ---------------------------------------------------------------------------
// Collector

#if QV_HAVE_LIBVIRT

bool libvirt_available() { return true; }

namespace {

// A libvirt call that failed, with libvirt's message.
class LibvirtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void raise_libvirt() {
    const char* msg = virGetLastErrorMessage();
    throw LibvirtError(msg ? msg : "unknown libvirt error");
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

void on_libvirt_error(void*, virErrorPtr error) {
    if (!error) return;
    std::string message = text_or_empty(error->message);
    if (message.find("getCpuacctPercpuUsage") != std::string::npos || message.find("cgroup V2") != std::string::npos)
        return;
    if (!log_enabled("debug")) return;
    log(fmt::format("libvirt error: {}, {}, {}, {}, {}, {}, {}, {}, {}", error->code, error->domain, message,
                    static_cast<int>(error->level), text_or_empty(error->str1), text_or_empty(error->str2),
                    text_or_empty(error->str3), error->int1, error->int2),
        "debug");
}

// libvirt's names of the memory statistics, by tag.
constexpr const char* MEMORY_STAT_NAMES[] = {"swap_in",     "swap_out",    "major_fault",     "minor_fault",
                                             "unused",      "available",   "actual",          "rss",
                                             "usable",      "last_update", "disk_caches",     "hugetlb_pgalloc",
                                             "hugetlb_pgfail"};

// Upper bounds on what a driver may claim, so that a confused reply cannot
// make the agent allocate without limit.
constexpr int MAX_CPUS = 1 << 16;
constexpr int MAX_PARAMS = 256;
constexpr int CPU_CHUNK = 128;

struct DomainList {
    virDomainPtr* items = nullptr;
    int count = 0;
    ~DomainList() {
        for (int i = 0; i < count; ++i) virDomainFree(items[i]);
        std::free(items);
    }
};

struct ParamBuffer {
    std::vector<virTypedParameter> params;
    explicit ParamBuffer(std::size_t n) : params(n) {}
    ~ParamBuffer() { virTypedParamsClear(params.data(), static_cast<int>(params.size())); }
};

}  // namespace

struct QEMUCollector::Impl {
    std::string uri;
    const Clock& clock;
    virConnectPtr conn = nullptr;
    std::string run_dir;
    Json metrics = Json::array();

    Impl(std::string u, const Clock& c) : uri(std::move(u)), clock(c) {}

    void _setup_error_handler() { virSetErrorFunc(nullptr, on_libvirt_error); }

    void _connect() {
        unsigned long version = 0;
        if (virGetVersion(&version, nullptr, nullptr) == 0) log(fmt::format("libvirt module version: {}", version), "debug");
        if (std::string refused = refused_libvirt_uri(uri); !refused.empty()) {
            log(fmt::format("Cannot connect to libvirt at {}: {}", uri, refused), "error");
            return;
        }
        conn = virConnectOpenReadOnly(uri.c_str());
        if (!conn) {
            log(fmt::format("Cannot connect to libvirt at {}: {}", uri, text_or_empty(virGetLastErrorMessage())), "error");
            return;
        }
        const char* type = virConnectGetType(conn);
        unsigned long hv_version = 0;
        if (!type || virConnectGetVersion(conn, &hv_version) < 0) {
            log(fmt::format("Error getting connection info: {}", text_or_empty(virGetLastErrorMessage())), "debug");
        } else {
            log(fmt::format("Connected to {} version: {}", type, hv_version), "debug");
        }
        if (type && std::string(type) == "QEMU") {
            if (char* canonical = virConnectGetURI(conn)) {
                run_dir = qemu_run_dir(canonical);
                std::free(canonical);
            }
        }
    }

    void close() {
        if (conn) virConnectClose(conn);
        conn = nullptr;
    }

    void _safe_append(const char* name, const Json& value, const Json& labels) {
        try {
            Json record = Json::object();
            record["name"] = name;
            record["value"] = value;
            record["labels"] = labels;
            metrics.push_back(std::move(record));
        } catch (const std::exception& e) {
            log(fmt::format("Error appending metric {}: {}", name, e.what()), "error");
        }
    }

    static Json with_label(Json labels, const char* key, const std::string& value) {
        labels[key] = value;
        return labels;
    }

    static int domain_state(virDomainPtr dom) {
        int state = 0, reason = 0;
        if (virDomainGetState(dom, &state, &reason, 0) < 0) raise_libvirt();
        return state;
    }

    Json collect() {
        metrics = Json::array();
        if (!conn) {
            log("No libvirt connection available", "error");
            return metrics;
        }
        DomainList domains;
        int n = virConnectListAllDomains(conn, &domains.items, 0);
        if (n < 0) {
            log(fmt::format("listAllDomains failed: {}", text_or_empty(virGetLastErrorMessage())), "error");
            return metrics;
        }
        domains.count = n;
        _collect_host_metrics(domains);
        for (int i = 0; i < domains.count; ++i) _collect_domain_metrics(domains.items[i]);
        return std::move(metrics);
    }

    void _collect_host_metrics(const DomainList& domains) {
        const Json host = {{"hypervisor", "kvm"}};
        try {
            virNodeInfo info{};
            if (virNodeGetInfo(conn, &info) < 0) raise_libvirt();
            _safe_append("hypervisor_vcpus_total", info.cpus, host);
            _safe_append("hypervisor_memory_bytes", static_cast<uint64_t>(info.memory / 1024) * 1048576ULL, host);
            _safe_append("hypervisor_domains_total", domains.count, host);
            int running = 0;
            for (int i = 0; i < domains.count; ++i)
                if (domain_state(domains.items[i]) == VIR_DOMAIN_RUNNING) ++running;
            _safe_append("hypervisor_domains_running", running, host);
        } catch (const std::exception& e) {
            log(fmt::format("Error collecting hypervisor metrics: {}", e.what()), "debug");
        }
    }

    void _collect_domain_metrics(virDomainPtr dom) {
        try {
            char uuid[VIR_UUID_STRING_BUFLEN] = {};
            if (virDomainGetUUIDString(dom, uuid) < 0) raise_libvirt();
            const char* name = virDomainGetName(dom);
            if (!name) raise_libvirt();
            int state = domain_state(dom);
            const Json labels = {{"vm_uuid", uuid}, {"vm_name", name}};
            _safe_append("vm_vm_info", 1, with_label(labels, "state", state_name(state)));
            _safe_append("vm_vm_state_code", state, labels);
            _safe_append("vm_vm_uptime_seconds_total", _get_vm_uptime(dom, name), labels);
            if (state != VIR_DOMAIN_RUNNING) return;
            _collect_cpu_metrics(dom, labels);
            _collect_memory_metrics(dom, labels);
            DomainDevices devices = _xml_devices(dom);
            if (!devices.disks.empty()) _collect_disk_metrics(dom, labels, devices.disks);
            if (!devices.interfaces.empty()) _collect_network_metrics(dom, labels, devices.interfaces);
        } catch (const std::exception& e) {
            log(fmt::format("Error collecting metrics for domain: {}", e.what()), "error");
        }
    }

    int64_t _get_vm_uptime(virDomainPtr dom, const std::string& name) {
        try {
            if (domain_state(dom) != VIR_DOMAIN_RUNNING) return 0;
            auto started = qemu_process_start_time(run_dir, name);
            if (!started) return 0;
            auto now = static_cast<int64_t>(std::floor(clock.wall()));
            return std::max<int64_t>(0, now - static_cast<int64_t>(std::floor(*started)));
        } catch (const std::exception& e) {
            log(fmt::format("Error getting VM uptime: {}", e.what()), "error");
            return 0;
        }
    }

    // Per-CPU statistics over every host CPU; appends one record per entry
    // that carries cpu_time and returns whether any was appended.
    bool per_cpu_times(virDomainPtr dom, const Json& labels, unsigned long long& total) {
        int ncpus = virDomainGetCPUStats(dom, nullptr, 0, 0, 0, 0);
        if (ncpus < 0) raise_libvirt();
        int nparams = virDomainGetCPUStats(dom, nullptr, 0, 0, 1, 0);
        if (nparams < 0) raise_libvirt();
        ncpus = std::min(ncpus, MAX_CPUS);
        nparams = std::min(nparams, MAX_PARAMS);
        bool any = false;
        if (nparams == 0) return false;
        for (int start = 0; start < ncpus; start += CPU_CHUNK) {
            int chunk = std::min(CPU_CHUNK, ncpus - start);
            ParamBuffer buf(static_cast<std::size_t>(nparams) * static_cast<std::size_t>(chunk));
            int got = virDomainGetCPUStats(dom, buf.params.data(), static_cast<unsigned>(nparams), start,
                                           static_cast<unsigned>(chunk), 0);
            if (got < 0) raise_libvirt();
            got = std::min(got, nparams);
            for (int c = 0; c < chunk; ++c) {
                unsigned long long value = 0;
                if (virTypedParamsGetULLong(&buf.params[static_cast<std::size_t>(c) * nparams], got, "cpu_time", &value) != 1)
                    continue;
                _safe_append("vm_vcpu_time_nanoseconds_total", value,
                             with_label(labels, "vcpu", std::to_string(start + c)));
                total += value;
                any = true;
            }
        }
        return any;
    }

    void vcpu_times(virDomainPtr dom, int max_vcpus, const Json& labels, unsigned long long& total) {
        std::vector<virVcpuInfo> info(static_cast<std::size_t>(std::clamp(max_vcpus, 1, MAX_CPUS)));
        int got = virDomainGetVcpus(dom, info.data(), static_cast<int>(info.size()), nullptr, 0);
        if (got < 0) raise_libvirt();
        got = std::min(got, static_cast<int>(info.size()));
        for (int i = 0; i < got; ++i) {
            if (info[static_cast<std::size_t>(i)].cpuTime == 0) continue;
            _safe_append("vm_vcpu_time_nanoseconds_total", info[static_cast<std::size_t>(i)].cpuTime,
                         with_label(labels, "vcpu", std::to_string(info[static_cast<std::size_t>(i)].number)));
            total += info[static_cast<std::size_t>(i)].cpuTime;
        }
    }

    static unsigned long long total_cpu_time(virDomainPtr dom) {
        int nparams = virDomainGetCPUStats(dom, nullptr, 0, -1, 1, 0);
        if (nparams < 0) raise_libvirt();
        nparams = std::min(nparams, MAX_PARAMS);
        if (nparams == 0) return 0;
        ParamBuffer buf(static_cast<std::size_t>(nparams));
        int got = virDomainGetCPUStats(dom, buf.params.data(), static_cast<unsigned>(nparams), -1, 1, 0);
        if (got < 0) raise_libvirt();
        unsigned long long value = 0;
        virTypedParamsGetULLong(buf.params.data(), std::min(got, nparams), "cpu_time", &value);
        return value;
    }

    void _collect_cpu_metrics(virDomainPtr dom, const Json& labels) {
        unsigned long long total = 0;
        int max_vcpus = virDomainGetMaxVcpus(dom);
        if (max_vcpus < 0) raise_libvirt();
        int vcpu_count = std::max(1, max_vcpus);

        bool have_per_cpu = false;
        try {
            have_per_cpu = per_cpu_times(dom, labels, total);
        } catch (const LibvirtError& e) {
            std::string msg = lower(e.what());
            if (msg.find("not supported") == std::string::npos && msg.find("cgroup") == std::string::npos)
                log(fmt::format("Per-CPU statistics query (virDomainGetCPUStats) failed unexpectedly: {}", e.what()), "debug");
        } catch (const std::exception& e) {
            log(fmt::format("Error getting per-vCPU stats: {}", e.what()), "debug");
        }

        if (!have_per_cpu) {
            try {
                vcpu_times(dom, vcpu_count, labels, total);
            } catch (const LibvirtError& e) {
                if (lower(e.what()).find("not implemented") == std::string::npos)
                    log(fmt::format("vCPU query (virDomainGetVcpus) failed: {}", e.what()), "debug");
            } catch (const std::exception& e) {
                log(fmt::format("Could not parse the result of the vCPU query: {}", e.what()), "debug");
            }
        }

        if (total == 0) {
            try {
                total = total_cpu_time(dom);
            } catch (const std::exception& e) {
                log(fmt::format("Error getting total CPU stats: {}", e.what()), "debug");
            }
        }
        if (total == 0) {
            virDomainInfo info{};
            if (virDomainGetInfo(dom, &info) == 0)
                total = info.cpuTime;
            else
                log(fmt::format("Could not read the CPU time from the domain information: {}",
                                text_or_empty(virGetLastErrorMessage())),
                    "debug");
        }
        _safe_append("vm_cpu_time_nanoseconds_total", total, labels);
        _safe_append("vm_vcpu_count", vcpu_count, labels);
    }

    void _collect_memory_metrics(virDomainPtr dom, const Json& labels) {
        try {
            virDomainMemoryStatStruct stats[VIR_DOMAIN_MEMORY_STAT_NR] = {};
            int n = virDomainMemoryStats(dom, stats, VIR_DOMAIN_MEMORY_STAT_NR, 0);
            if (n < 0) raise_libvirt();
            std::vector<std::optional<unsigned long long>> by_tag(std::size(MEMORY_STAT_NAMES));
            std::string keys;
            for (int i = 0; i < std::min(n, static_cast<int>(VIR_DOMAIN_MEMORY_STAT_NR)); ++i) {
                int tag = stats[i].tag;
                if (tag < 0 || static_cast<std::size_t>(tag) >= by_tag.size()) continue;
                by_tag[static_cast<std::size_t>(tag)] = stats[i].val;
                if (!keys.empty()) keys += ", ";
                keys += MEMORY_STAT_NAMES[tag];
            }
            if (by_tag[VIR_DOMAIN_MEMORY_STAT_RSS].value_or(0) == 0)
                log(fmt::format("RSS metric unavailable. Available keys: {}", keys), "debug");
            const std::pair<const char*, int> rows[] = {
                {"vm_memory_assigned_bytes", VIR_DOMAIN_MEMORY_STAT_ACTUAL_BALLOON},
                {"vm_memory_balloon_bytes", VIR_DOMAIN_MEMORY_STAT_USABLE},
                {"vm_memory_rss_bytes", VIR_DOMAIN_MEMORY_STAT_RSS},
                {"vm_memory_available_bytes", VIR_DOMAIN_MEMORY_STAT_AVAILABLE},
                {"vm_memory_swap_in_bytes", VIR_DOMAIN_MEMORY_STAT_SWAP_IN},
                {"vm_memory_swap_out_bytes", VIR_DOMAIN_MEMORY_STAT_SWAP_OUT},
            };
            for (const auto& [metric, tag] : rows) {
                unsigned long long kib = by_tag[static_cast<std::size_t>(tag)].value_or(0);
                if (kib != 0) _safe_append(metric, kib * 1024ULL, labels);
            }
        } catch (const std::exception& e) {
            log(fmt::format("Error collecting memory metrics: {}", e.what()), "debug");
        }
    }

    DomainDevices _xml_devices(virDomainPtr dom) {
        char* xml = virDomainGetXMLDesc(dom, 0);
        if (!xml) {
            log(fmt::format("Error parsing XML for domain: {}", text_or_empty(virGetLastErrorMessage())), "error");
            return {};
        }
        std::string text(xml);
        std::free(xml);
        DomainDevices devices = parse_domain_devices(text);
        if (!devices.error.empty()) log(fmt::format("Error parsing XML for domain: {}", devices.error), "error");
        return devices;
    }

    struct BlockStats {
        long long rd_bytes = 0, wr_bytes = 0, rd_ops = 0, wr_ops = 0;
        long long rd_time = 0, wr_time = 0, flush_ops = 0, flush_time = 0;
    };

    static BlockStats block_stats(virDomainPtr dom, const std::string& disk) {
        BlockStats s;
        int nparams = 0;
        if (virDomainBlockStatsFlags(dom, disk.c_str(), nullptr, &nparams, 0) == 0) {
            nparams = std::clamp(nparams, 0, MAX_PARAMS);
            ParamBuffer buf(static_cast<std::size_t>(std::max(nparams, 1)));
            if (virDomainBlockStatsFlags(dom, disk.c_str(), buf.params.data(), &nparams, 0) < 0) raise_libvirt();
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
            for (const auto& [field, out] : fields) virTypedParamsGetLLong(buf.params.data(), nparams, field, out);
            return s;
        }
        // Drivers without the typed form (libvirt's test driver among them)
        // still answer the fixed record; its fields hold -1 where unknown.
        virErrorPtr err = virGetLastError();
        if (!err || err->code != VIR_ERR_NO_SUPPORT) raise_libvirt();
        virDomainBlockStatsStruct legacy{};
        if (virDomainBlockStats(dom, disk.c_str(), &legacy, sizeof legacy) < 0) raise_libvirt();
        auto known = [](long long v) { return v < 0 ? 0 : v; };
        s.rd_ops = known(legacy.rd_req);
        s.rd_bytes = known(legacy.rd_bytes);
        s.wr_ops = known(legacy.wr_req);
        s.wr_bytes = known(legacy.wr_bytes);
        return s;
    }

    void _collect_disk_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& disks) {
        for (const auto& disk : disks) {
            BlockStats s;
            try {
                s = block_stats(dom, disk);
            } catch (const std::exception& e) {
                log(fmt::format("Error collecting disk metrics for device {}: {}", disk, e.what()), "debug");
                continue;
            }
            Json l = with_label(labels, "device", disk);
            _safe_append("vm_disk_read_bytes_total", s.rd_bytes, l);
            _safe_append("vm_disk_write_bytes_total", s.wr_bytes, l);
            _safe_append("vm_disk_read_operations_total", s.rd_ops, l);
            _safe_append("vm_disk_write_operations_total", s.wr_ops, l);
            if (s.rd_time > 0) _safe_append("vm_disk_read_time_nanoseconds_total", s.rd_time, l);
            if (s.wr_time > 0) _safe_append("vm_disk_write_time_nanoseconds_total", s.wr_time, l);
            if (s.flush_ops > 0) _safe_append("vm_disk_flush_operations_total", s.flush_ops, l);
            if (s.flush_time > 0) _safe_append("vm_disk_flush_time_nanoseconds_total", s.flush_time, l);
        }
    }

    void _collect_network_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& interfaces) {
        for (const auto& iface : interfaces) {
            virDomainInterfaceStatsStruct s{};
            if (virDomainInterfaceStats(dom, iface.c_str(), &s, sizeof s) < 0) {
                log(fmt::format("Error collecting network metrics for interface {}: {}", iface,
                                text_or_empty(virGetLastErrorMessage())),
                    "debug");
                continue;
            }
            Json l = with_label(labels, "device", iface);
            _safe_append("vm_network_receive_bytes_total", s.rx_bytes, l);
            _safe_append("vm_network_transmit_bytes_total", s.tx_bytes, l);
            _safe_append("vm_network_receive_packets_total", s.rx_packets, l);
            _safe_append("vm_network_transmit_packets_total", s.tx_packets, l);
            _safe_append("vm_network_receive_drops_total", s.rx_drop, l);
            _safe_append("vm_network_transmit_drops_total", s.tx_drop, l);
            _safe_append("vm_network_receive_errors_total", s.rx_errs, l);
            _safe_append("vm_network_transmit_errors_total", s.tx_errs, l);
        }
    }
};

QEMUCollector::QEMUCollector(std::string uri, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(uri), clock)) {
    // Installed before the first open too, so that not even a failing first
    // connection reaches standard error; installed again afterwards, as on
    // every cycle.
    impl_->_setup_error_handler();
    impl_->_connect();
    impl_->_setup_error_handler();
}

QEMUCollector::~QEMUCollector() { close(); }

bool QEMUCollector::connected() const { return impl_ && impl_->conn; }

Json QEMUCollector::collect() { return impl_->collect(); }

void QEMUCollector::close() {
    if (impl_) impl_->close();
}

#else  // no libvirt in this build

bool libvirt_available() { return false; }

struct QEMUCollector::Impl {};

QEMUCollector::QEMUCollector(std::string, const Clock&) {}
QEMUCollector::~QEMUCollector() = default;
bool QEMUCollector::connected() const { return false; }
Json QEMUCollector::collect() { return Json::array(); }
void QEMUCollector::close() {}

#endif

Json qemu_metrics(const QemuOptions& options) {
    if (!libvirt_available()) {
        log("libvirt not available, skipping QEMU metrics", "debug");
        return Json::array();
    }
    QEMUCollector collector(options.uri);
    Json result = collector.collect();
    collector.close();
    return result;
}

}  // namespace qv
