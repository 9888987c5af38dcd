#pragma once
// The domains of a connection and their states.
#include <libvirt/libvirt.h>

#include "virt/domains.h"

namespace qv::virt {

// Every domain of a connection, freed with the list.
class DomainList {
public:
    DomainList() = default;
    ~DomainList();
    DomainList(const DomainList&) = delete;
    DomainList& operator=(const DomainList&) = delete;

    // Lists the domains of `conn`; false (after the error line
    // "listAllDomains failed: ...") when libvirt cannot.
    bool list(virConnectPtr conn);

    int size() const { return count_; }
    virDomainPtr operator[](int i) const { return items_[i]; }

private:
    virDomainPtr* items_ = nullptr;
    int count_ = 0;
};

// The domain's state number; throws LibvirtError.
int domain_state(virDomainPtr dom);

}  // namespace qv::virt
