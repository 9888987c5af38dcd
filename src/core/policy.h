#pragma once
// The operator's local policy: what the server's configuration may never
// make the agent do. Read from policy.json in the configuration directory;
// without that file nothing is restricted.
//
//   {"deny_collectors": ["docker"],
//    "allow_targets": ["127.0.0.0/8", "::1/128", "10.20.0.0/16", "db.internal"],
//    "send_packages": false,
//    "max_request_timeout": 10, "max_ping_targets": 5, "max_snmp_devices": 20}
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qv {

// The reason a capability denied by the policy carries.
inline constexpr std::string_view POLICY_DENIED_REASON = "disabled by local policy";
// Largest policy file read.
inline constexpr std::size_t MAX_POLICY_FILE_SIZE = 64u * 1024u;

struct PolicyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An IPv4 or IPv6 network: an address and a prefix length.
struct IpNetwork {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;

    // "10.20.0.0/16", "::1/128", or one address ("192.0.2.7" is a /32).
    static std::optional<IpNetwork> parse(std::string_view text);
    bool contains(const IpNetwork& address) const;
};

// An IP address literal as a full-length network; nullopt for anything else
// (a host name). IPv4-mapped IPv6 addresses count as the IPv4 address.
std::optional<IpNetwork> parse_ip_address(std::string_view text);

class LocalPolicy {
public:
    // Throws PolicyError naming the first member that is wrong.
    static LocalPolicy from_json(const Json& document);

    // Whether the collectors gated by `capability` may run.
    bool collector_allowed(std::string_view capability) const;
    // Whether a collector known by all of `names` (its configuration key and
    // its capabilities) may run: none of them denied, or one of them allowed.
    bool group_allowed(const std::vector<std::string_view>& names) const;
    // Whether allow_targets restricts the addresses collectors connect to.
    bool restricts_targets() const { return restrict_targets_; }
    // Whether a collector may connect to `host` (an address literal or a
    // name, as configured) at `address` (the address it resolved to; empty
    // before resolution). A listed name is allowed whatever it resolves to;
    // any other name only at an address inside an allowed network, so a
    // name that resolves outside the list is refused.
    bool target_allowed(std::string_view host, std::string_view address = {}) const;
    // Whether a name or address is allowed before any resolution: a listed
    // name, or an address inside an allowed network. A name that is not
    // listed needs its addresses checked (target_allowed with each).
    bool listed(std::string_view host) const;

    bool send_packages() const { return send_packages_; }
    std::optional<double> max_request_timeout() const { return max_request_timeout_; }
    std::optional<std::int64_t> max_ping_targets() const { return max_ping_targets_; }
    std::optional<std::int64_t> max_snmp_devices() const { return max_snmp_devices_; }

private:
    std::vector<std::string> deny_;
    std::optional<std::vector<std::string>> allow_;
    bool restrict_targets_ = false;
    std::vector<IpNetwork> networks_;
    std::vector<std::string> names_;  // lower case, without a trailing dot
    bool send_packages_ = true;
    std::optional<double> max_request_timeout_;
    std::optional<std::int64_t> max_ping_targets_;
    std::optional<std::int64_t> max_snmp_devices_;
};

// The policy in force; null when there is none. Set by the agent at start
// and on SIGHUP; read by collectors from any thread.
std::shared_ptr<const LocalPolicy> local_policy();
void set_local_policy(std::shared_ptr<const LocalPolicy> policy);

// Whether the target policy governs the connections of this thread. The
// collector registry opens a scope around the collectors whose targets come
// from the server's configuration; a worker thread such a collector starts
// opens one too (with target_policy_applies() captured before it started).
// The agent's own connections (the API, the public-address look-up) are not
// governed.
class TargetPolicyScope {
public:
    explicit TargetPolicyScope(bool applies = true);
    ~TargetPolicyScope();
    TargetPolicyScope(const TargetPolicyScope&) = delete;
    TargetPolicyScope& operator=(const TargetPolicyScope&) = delete;

private:
    bool previous_;
};
bool target_policy_applies();

// Whether this thread may connect to `host` (as configured) at `address`
// (the address it resolved to; empty: before resolution). True when the
// policy does not govern this thread or no policy restricts targets.
bool connection_allowed(std::string_view host, std::string_view address = {});

// The refusal text of a target the policy does not allow, for error records
// and log lines: "Target {host} not allowed by local policy".
std::string policy_refusal(std::string_view host);

}  // namespace qv
