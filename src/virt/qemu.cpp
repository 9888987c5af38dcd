#include "virt/qemu.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/options.h"

#if QV_HAVE_LIBVIRT
#include "virt/domain_stats.h"
#include "virt/domain_uptime.h"
#include "virt/domain_xml.h"
#include "virt/domains.h"
#include "virt/libvirt_connection.h"
#include "virt/metric_records.h"
#endif

namespace qv::virt {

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

#if QV_HAVE_LIBVIRT

bool libvirt_available() { return libvirt_api() != nullptr; }

struct QemuCollector::Impl {
    std::string uri;
    bool trusted;
    const Clock& clock;
    virConnectPtr conn = nullptr;
    std::string run_dir;
    MetricRecords metrics;

    Impl(std::string u, bool t, const Clock& c) : uri(std::move(u)), trusted(t), clock(c) {}

    void connect() {
        if (should_stop()) return;
        LibvirtConnection opened = trusted ? detail::open_libvirt_unchecked(uri) : open_libvirt(uri);
        conn = opened.handle;
        run_dir = qemu_run_dir(opened.qemu_uri);
    }

    void close() {
        if (conn) libvirt().connect_close(conn);
        conn = nullptr;
    }

    Json collect() {
        metrics.take();
        // Without the library the collector answers as a build without it.
        if (!libvirt_api()) return metrics.take();
        if (!conn && should_stop()) return metrics.take();
        if (!conn) {
            log("No libvirt connection available", LogLevel::error);
            return metrics.take();
        }
        DomainList domains;
        if (!domains.list(conn)) return metrics.take();
        collect_host_metrics(conn, domains, metrics);
        // Each domain is a few calls to the daemon: none is started once the
        // agent is ending or the collector's time is up.
        for (int i = 0; i < domains.size() && !should_stop(); ++i) collect_domain(domains[i]);
        return metrics.take();
    }

    void collect_domain(virDomainPtr dom) {
        try {
            char uuid[VIR_UUID_STRING_BUFLEN] = {};
            if (libvirt().domain_get_uuid_string(dom, uuid) < 0) raise_libvirt();
            const char* name = libvirt().domain_get_name(dom);
            if (!name) raise_libvirt();
            int state = domain_state(dom);
            const Json labels = {{"vm_uuid", uuid}, {"vm_name", name}};
            metrics.append("vm_vm_info", 1, with_label(labels, "state", state_name(state)));
            metrics.append("vm_vm_state_code", state, labels);
            metrics.append("vm_vm_uptime_seconds_total", domain_uptime(dom, name, run_dir, clock), labels);
            if (state != VIR_DOMAIN_RUNNING) return;
            collect_cpu_metrics(dom, labels, metrics);
            collect_memory_metrics(dom, labels, metrics);
            DomainDevices devices = domain_devices(dom);
            if (!devices.disks.empty()) collect_disk_metrics(dom, labels, devices.disks, metrics);
            if (!devices.interfaces.empty()) collect_network_metrics(dom, labels, devices.interfaces, metrics);
        } catch (const std::exception& e) {
            log(fmt::format("Error collecting metrics for domain: {}", log_safe(e.what(), LIBVIRT_LOGGED_BYTES)),
                LogLevel::error);
        }
    }
};

QemuCollector::QemuCollector(std::string uri, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(uri), false, clock)) {
    if (!libvirt_api()) return;
    install_libvirt_error_handler();
    impl_->connect();
    install_libvirt_error_handler();
}

QemuCollector::QemuCollector(detail::TrustedLibvirtUri uri, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(uri.uri), true, clock)) {
    // Installed before the first open too, so that not even a failing first
    // connection reaches standard error; installed again afterwards, as on
    // every cycle.
    if (!libvirt_api()) return;
    install_libvirt_error_handler();
    impl_->connect();
    install_libvirt_error_handler();
}

QemuCollector::~QemuCollector() { close(); }

Json QemuCollector::collect() { return impl_->collect(); }

void QemuCollector::close() {
    if (impl_) impl_->close();
}

#else  // no libvirt in this build

bool libvirt_available() { return false; }

struct QemuCollector::Impl {};

QemuCollector::QemuCollector(std::string, const Clock&) {}
QemuCollector::QemuCollector(detail::TrustedLibvirtUri, const Clock&) {}
QemuCollector::~QemuCollector() = default;
Json QemuCollector::collect() { return Json::array(); }
void QemuCollector::close() {}

#endif

namespace {

template <class Uri>
Json collect_once(Uri uri) {
    if (!libvirt_available()) {
        log("libvirt not available, skipping QEMU metrics", LogLevel::debug);
        return Json::array();
    }
    QemuCollector collector(std::move(uri));
    Json result = collector.collect();
    collector.close();
    return result;
}

}  // namespace

Json qemu_metrics(const QemuOptions& options) { return collect_once(options.uri); }

Json detail::qemu_metrics_of(const TrustedLibvirtUri& uri) { return collect_once(uri); }

}  // namespace qv::virt

// --- descriptor ------------------------------------------------------------------
namespace qv::virt {
namespace {
constexpr Capability QEMU{
    .name = "qemu",
    .rank = 180,
    .section = BannerSection::services,
    .hint = "requires libvirt group",
    .posix = CapabilityCheck::socket_read("/var/run/libvirt/libvirt-sock-ro", "/var/run/libvirt/libvirt-sock"),
    .windows = CapabilityCheck::absent(),
    .group = "libvirt",
    .group_note = "only for the read-write socket; the read-only socket is open to all",
    .package = "libvirt-daemon-system",
};
}  // namespace

const CollectorDescriptor QEMU_COLLECTOR{
    .config_key = "qemu",
    .rows = {{"qemu", "qemu_metrics", call_with<QemuOptions, qemu_metrics>, true}},
    .gate = &QEMU,
    .systems = Systems::posix,
};
}  // namespace qv::virt
