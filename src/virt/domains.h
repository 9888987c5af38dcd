#pragma once
// The domains of a connection and their states.
#include <array>
#include <string>

#if QV_HAVE_LIBVIRT
#include <libvirt/libvirt.h>
#endif

namespace qv::virt {

// Domain state names, indexed by libvirt's state number.
inline constexpr std::array<const char*, 9> DOMAIN_STATE_NAMES = {
    "nostate", "running", "blocked", "paused", "shutdown", "shutoff", "crashed", "pmsuspended", "last"};

// The DOMAIN_STATE_NAMES entry, or the number as decimal text outside the
// table.
std::string state_name(int state);

#if QV_HAVE_LIBVIRT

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

#endif

}  // namespace qv::virt
