#pragma once
// The devices named in a domain's description (its XML).
#include <libvirt/libvirt.h>

#include <string>
#include <vector>

namespace qv::virt {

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

// The devices of a live domain's description; what could be read of it after
// the error line "Error parsing XML for domain: ..." when it cannot be
// fetched or read whole.
DomainDevices domain_devices(virDomainPtr dom);

}  // namespace qv::virt
