/*
 * Lists a connection's domains, owns their handles and reads a domain's state.
 */
#include "virt/libvirt/domains.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/debug.h"
#include "virt/libvirt/connection.h"

namespace qv::virt {

// Each handle is released before the array that holds it.
DomainList::~DomainList() {
    for (int i = 0; i < count_; ++i) libvirt().domain_free(items_[i]);
    std::free(items_);
}

bool DomainList::list(virConnectPtr conn) {
    int n = libvirt().connect_list_all_domains(conn, &items_, 0);
    if (n < 0) {
        log(fmt::format("listAllDomains failed: {}", last_libvirt_message()), LogLevel::error);
        return false;
    }
    // Set only on success, so a failed listing leaves no handles to free.
    count_ = n;
    return true;
}

int domain_state(virDomainPtr dom) {
    int state = 0, reason = 0;
    if (libvirt().domain_get_state(dom, &state, &reason, 0) < 0) raise_libvirt();
    return state;
}

}  // namespace qv::virt
