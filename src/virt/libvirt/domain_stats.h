#pragma once
// The hypervisor's and each running domain's statistics as metric records:
// node totals, CPU time, memory, block devices and network interfaces.
// Counters are passed on as libvirt reports them.
#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "virt/libvirt/domains.h"
#include "virt/metric_records.h"

namespace qv::virt {

// hypervisor_vcpus_total, hypervisor_memory_bytes and the domain counts,
// labelled {"hypervisor": "kvm"}; nothing (after a debug line) when libvirt
// fails.
void collect_host_metrics(virConnectPtr conn, const DomainList& domains, MetricRecords& out);

// Per-vCPU and total CPU time and the vCPU count, from the first source the
// driver supports: per-CPU statistics, vCPU information, the total CPU
// statistics, the domain information. Throws LibvirtError when even the
// vCPU count cannot be read.
void collect_cpu_metrics(virDomainPtr dom, const Json& labels, MetricRecords& out);

// The memory figures the balloon driver reports, in bytes (figures of 0 left
// out); nothing (after a debug line) when libvirt fails.
void collect_memory_metrics(virDomainPtr dom, const Json& labels, MetricRecords& out);

// Block statistics per disk target; a disk that cannot be read is passed over
// after a debug line.
void collect_disk_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& disks,
                          MetricRecords& out);

// Interface statistics per target; one that cannot be read is passed over
// after a debug line.
void collect_network_metrics(virDomainPtr dom, const Json& labels, const std::vector<std::string>& interfaces,
                             MetricRecords& out);

}  // namespace qv::virt
