#include "net/target_policy.h"

#include "core/policy.h"
#include "net/system_resolver.h"

namespace qv::net {

TargetCheck check_target(const std::string& host) {
    TargetCheck check;
    check.connect_to = host;
    if (!target_policy_applies()) return check;
    auto policy = local_policy();
    if (!policy || !policy->restricts_targets() || policy->listed(host)) return check;
    if (parse_ip_address(host)) {
        check.allowed = false;
        check.error = policy_refusal(host);
        return check;
    }
    std::string error;
    auto addresses = system_resolve(host, error);
    if (addresses) {
        // The program gets an allowed address, never the name, so it cannot
        // take another of the name's addresses.
        for (const std::string& address : *addresses) {
            if (policy->target_allowed(host, address)) {
                check.connect_to = address;
                return check;
            }
        }
    }
    check.allowed = false;
    check.error = policy_refusal(host);
    return check;
}

bool connection_allowed(std::string_view host, const sockaddr& address) {
    // address_text is empty for any other family.
    const std::string text = address_text(address);
    if (text.empty()) return true;
    return qv::connection_allowed(host, text);
}

}  // namespace qv::net
