#pragma once
// The names of a domain's states. The domains of a connection:
// virt/libvirt/domains.h.
#include <array>
#include <string>

namespace qv::virt {

// Domain state names, indexed by libvirt's state number.
inline constexpr std::array<const char*, 9> DOMAIN_STATE_NAMES = {
    "nostate", "running", "blocked", "paused", "shutdown", "shutoff", "crashed", "pmsuspended", "last"};

// The DOMAIN_STATE_NAMES entry, or the number as decimal text outside the
// table.
std::string state_name(int state);

}  // namespace qv::virt
