#pragma once
// The local libvirt hypervisor and every domain it manages, as a flat list
// of metric records {name, value, labels}. One read-only connection per
// cycle; counters are passed on as libvirt reports them.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace qv {

inline constexpr const char* DEFAULT_QEMU_URI = "qemu:///system";

// Domain state names, indexed by libvirt's state number.
inline constexpr std::array<const char*, 9> STATE_MAP = {
    "nostate", "running", "blocked", "paused", "shutdown", "shutoff", "crashed", "pmsuspended", "last"};

// The STATE_MAP entry, or the number as decimal text outside the table.
std::string state_name(int state);

struct QemuOptions {
    std::string uri = DEFAULT_QEMU_URI;

    // From the `qemu` group's configuration object. Fails (OptionError) on an
    // unknown member or a `uri` that is not a text.
    static QemuOptions from_json(const Json& options);
};

// Target device names of a domain's disks and network interfaces, in
// document order.
struct DomainDevices {
    std::vector<std::string> disks;
    std::vector<std::string> interfaces;
    // Empty when the whole description was read; otherwise why not (the
    // names found before the fault are kept).
    std::string error;
};
DomainDevices parse_domain_devices(const std::string& xml);

// Where a local QEMU driver keeps its pid files, from the connection's
// canonical URI; empty for any other driver or a remote connection.
std::string qemu_run_dir(const std::string& canonical_uri);

// Start time (seconds since the epoch) of the QEMU process that runs the
// domain `name`: the pid in "{run_dir}/{name}.pid", checked against that
// process's command line (guest={name}) so that a stale pid file naming a
// reused pid gives nothing. nullopt when any of it cannot be read.
std::optional<double> qemu_process_start_time(const std::string& run_dir, const std::string& name,
                                              const std::string& proc_root = "/proc");

// Why a connection URI is refused, or empty when it may be opened. libvirt
// starts a local program for some transports (ext, ssh, libssh, libssh2) and
// takes that program's path from the URI (command=, netcat=); the URI comes
// from the server's configuration, so those are not opened.
std::string refused_libvirt_uri(const std::string& uri);

// Whether this build talks to libvirt.
bool libvirt_available();

class QEMUCollector {
public:
    // Installs the libvirt error callback and opens the read-only connection.
    explicit QEMUCollector(std::string uri, const Clock& clock = system_clock());
    ~QEMUCollector();
    QEMUCollector(const QEMUCollector&) = delete;
    QEMUCollector& operator=(const QEMUCollector&) = delete;

    bool connected() const;
    Json collect();
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

Json qemu_metrics(const QemuOptions& options = {});

}  // namespace qv
