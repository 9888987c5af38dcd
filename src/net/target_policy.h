#pragma once
// The local policy's target check for collectors that hand a host to an
// outside program (the SNMP tools, psql): the name is resolved here, each
// address checked, and the program is given an address the policy allows,
// so it cannot reach another one by resolving the name again.
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace qv::net {

struct TargetCheck {
    bool allowed = true;
    // What to give the program: `host` itself when the policy does not
    // restrict it (or lists it), else the first of its addresses the
    // policy allows.
    std::string connect_to;
    // The refusal text (policy_refusal) or the look-up failure when refused.
    std::string error;
};

// Checks `host` (an address literal or a name) against the policy in force
// on this thread (see core/policy.h).
TargetCheck check_target(const std::string& host);

// Whether this thread may connect to `host` (as configured) at `address`
// (connection_allowed of core/policy.h with the address as text). Sockets of
// other families (a unix socket) are local and always allowed.
bool connection_allowed(std::string_view host, const sockaddr& address);

}  // namespace qv::net
