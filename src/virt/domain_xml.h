#pragma once
// The devices named in a domain's description (its XML).
#include <string>
#include <vector>

#if QV_HAVE_LIBVIRT
#include <libvirt/libvirt.h>
#endif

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
// Linux only (pugixml), where libvirt gives the descriptions.
DomainDevices parse_domain_devices(const std::string& xml);

#if QV_HAVE_LIBVIRT
// The devices of a live domain's description; what could be read of it after
// the error line "Error parsing XML for domain: ..." when it cannot be
// fetched or read whole.
DomainDevices domain_devices(virDomainPtr dom);
#endif

}  // namespace qv::virt
