#pragma once
// The local libvirt hypervisor and every domain it manages, as a flat list
// of metric records {name, value, labels}. One read-only connection per
// cycle; counters are passed on as libvirt reports them.
#include "core/collector.h"
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace qv::virt {

inline constexpr const char* DEFAULT_QEMU_URI = "qemu:///system";

struct QemuOptions {
    std::string uri = DEFAULT_QEMU_URI;

    // From the `qemu` group's configuration object. Fails (OptionError) on an
    // unknown member or a `uri` that is not a text.
    static QemuOptions from_json(const Json& options);
};

// Whether this build talks to libvirt and the library can be loaded (the
// first call loads it: libvirt_api()).
bool libvirt_available();

namespace detail {
// The library the first call of libvirt_api() loads instead of
// LIBVIRT_SONAME: for the tests of a host without libvirt. No effect once
// libvirt_api() has been called, nor in a build without libvirt.
void set_libvirt_soname(const char* soname);
}  // namespace detail

namespace detail {
// A URI this program chose itself, which is opened without the check of
// configured URIs (refused_libvirt_uri): a node file of libvirt's test driver
// in the tests. Never one from the configuration.
struct TrustedLibvirtUri {
    std::string uri;
};
}  // namespace detail

class QemuCollector {
public:
    // Installs the libvirt error callback and opens the read-only connection,
    // unless refused_libvirt_uri() refuses `uri` (after the error line).
    // Without libvirt (not built with it, or not loadable) it does nothing
    // and collect() answers an empty list.
    explicit QemuCollector(std::string uri, const Clock& clock = system_clock());
    explicit QemuCollector(detail::TrustedLibvirtUri uri, const Clock& clock = system_clock());
    ~QemuCollector();
    QemuCollector(const QemuCollector&) = delete;
    QemuCollector& operator=(const QemuCollector&) = delete;

    // The host's records, then each domain's; an empty list (after an error
    // line) without a connection or when the domains cannot be listed.
    Json collect();
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Json qemu_metrics(const QemuOptions& options = {});

namespace detail {
// qemu_metrics() of a URI this program chose itself.
Json qemu_metrics_of(const TrustedLibvirtUri& uri);
}  // namespace detail

extern const CollectorDescriptor QEMU_COLLECTOR;

}  // namespace qv::virt
