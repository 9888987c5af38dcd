/*
 * Turns the `qemu` configuration object into options and runs one whole collection per call: open
 * a collector on the URI, collect, close, return the JSON. Both entry points go through one
 * template, where the type of the URI decides which QemuCollector constructor runs. The descriptor
 * at the end ties the configuration key to the entry point and to the host check that gates it.
 */
#include "virt/qemu.h"

#include <utility>

#include "core/debug.h"
#include "core/options.h"

namespace qv::virt {

QemuOptions QemuOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"uri"}, "qemu_metrics");
    QemuOptions out;
    // Reached with something other than an object, the default URI stays, as it does for an absent
    // or null `uri`.
    if (!options.is_object()) return out;
    auto it = options.find("uri");
    if (it == options.end() || it->is_null()) return out;
    if (!it->is_string())
        throw OptionError("qemu_metrics() option 'uri' must be a text, not " + std::string(it->type_name()));
    out.uri = it->get<std::string>();
    return out;
}

namespace {

template <class Uri>
Json collect_once(Uri uri) {
    if (!libvirt_available()) {
        log("libvirt not available, skipping QEMU metrics", LogLevel::debug);
        return Json::array();
    }
    QemuCollector collector(std::move(uri));
    Json result = collector.collect();
    // The result is complete before the connection goes. If collect() throws, this line is skipped
    // and cleaning up is left to the destructor.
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
// At namespace scope because the descriptor below keeps its address.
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
    // A build without libvirt (every Windows build) answers an empty list,
    // as a host without libvirt does: no check decides it there.
    .ungated_on = Systems::windows,
};
}  // namespace qv::virt
