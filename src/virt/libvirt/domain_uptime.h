#pragma once
// How long a running domain's QEMU process has been up, from the driver's
// pid file and the process table. Linux only (QEMU under libvirt, /proc).
#include <libvirt/libvirt.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "platform/linux/procfs.h"

namespace qv::virt {

// Where a local QEMU driver keeps its pid files, from the connection's
// canonical URI; empty for any other driver or a remote connection.
std::string qemu_run_dir(const std::string& canonical_uri);

// Start time (seconds since the epoch) of the QEMU process that runs the
// domain `name`: the pid in "{run_dir}/{name}.pid", checked against that
// process's command line (guest={name}) so that a stale pid file naming a
// reused pid gives nothing. nullopt when any of it cannot be read.
std::optional<double> qemu_process_start_time(const std::string& run_dir, const std::string& name,
                                              const std::string& proc_root = procfs::PROC_ROOT);

// Whole seconds the running domain `name` has been up on `clock`'s wall
// time; 0 when it is not running or its process cannot be found, and 0
// after the error line "Error getting VM uptime: ..." when libvirt fails.
int64_t domain_uptime(virDomainPtr dom, const std::string& name, const std::string& run_dir, const Clock& clock);

}  // namespace qv::virt
