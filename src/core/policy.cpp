/*
 * Builds a local policy from JSON and answers whether a collector may run and whether a host or
 * address may be contacted. The current policy is a shared pointer behind a mutex: readers take a
 * copy of the pointer and go on using that policy even when another one replaces it.
 * connection_allowed() consults it only on threads where a TargetPolicyScope has switched it on;
 * elsewhere, or with no policy set, connections are not restricted.
 */
#include "core/policy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/address_literal.h"
#include "core/debug.h"

namespace qv {

namespace {

// Makes names comparable by dropping one trailing dot and lowering ASCII letters only, independent
// of the locale: "DB1.Lan." becomes "db1.lan".
std::string normalized_name(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out.back() == '.') out.pop_back();
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool valid_name(std::string_view name) {
    // 253 characters is the longest a DNS name can be when written as text.
    if (name.empty() || name.size() > 253) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
    return name.front() != '-' && name.front() != '.';
}

std::vector<std::string> name_list(const Json& document, const char* key) {
    // at() throws for a missing key, so callers check contains() first. An empty list is accepted
    // and returned as such.
    const Json& value = document.at(key);
    if (!value.is_array()) throw PolicyError(fmt::format("'{}' must be a list of names", key));
    std::vector<std::string> out;
    for (const Json& item : value) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty())
            throw PolicyError(fmt::format("'{}' must be a list of names", key));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::int64_t count_member(const Json& document, const char* key) {
    const Json& value = document.at(key);
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        // Capped before the cast, which would turn values beyond the signed range negative:
        // 5000000000 becomes 1000000000.
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v, 1'000'000'000));
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
    throw PolicyError(fmt::format("'{}' must be a whole number of at least 0", key));
}

// Guards current_policy, the pointer alone; the policy it points to is const and needs no lock for
// reading.
std::mutex policy_mutex;
std::shared_ptr<const LocalPolicy> current_policy;

}  // namespace

// Returns a single address as a network with the full prefix, 32 or 128, so that addresses and
// networks share one type. Square brackets around the address are accepted.
std::optional<IpNetwork> parse_ip_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.empty() || text.size() > 63) return std::nullopt;
    std::string s(text);
    IpNetwork n;
    if (auto v4 = parse_ipv4_literal(s)) {
        std::memcpy(n.bytes.data(), v4->data(), 4);
        n.prefix = 32;
        return n;
    }
    // A zone ("fe80::1%eth0") names an interface, not another address.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    if (auto v6 = parse_ipv6_literal(s)) {
        const unsigned char* buf = v6->data();
        static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // An IPv4-mapped IPv6 address is stored as IPv4, so either spelling matches the same
        // policy entries.
        if (std::memcmp(buf, MAPPED, 12) == 0) {
            std::memcpy(n.bytes.data(), buf + 12, 4);
            n.prefix = 32;
            return n;
        }
        n.v6 = true;
        std::memcpy(n.bytes.data(), buf, 16);
        n.prefix = 128;
        return n;
    }
    return std::nullopt;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
    auto slash = text.find('/');
    auto address = parse_ip_address(text.substr(0, slash));
    if (!address) return std::nullopt;
    if (slash == std::string_view::npos) return address;
    std::string_view digits = text.substr(slash + 1);
    // At most three digits keeps the value below 1000, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int prefix = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    // A mapped IPv4 address with an IPv6 prefix: count the prefix in IPv4 bits.
    int limit = address->v6 ? 128 : 32;
    // The mapping takes up the first 96 bits: a prefix of 120 becomes 24, while 90 becomes -6 and
    // is refused by the range check.
    if (!address->v6 && text.substr(0, slash).find(':') != std::string_view::npos) prefix -= 96;
    if (prefix < 0 || prefix > limit) return std::nullopt;
    // Address bits beyond the prefix are kept here; contains() ignores them.
    address->prefix = prefix;
    return address;
}

bool IpNetwork::contains(const IpNetwork& address) const {
    if (v6 != address.v6) return false;
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(bytes.data(), address.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
    // Also keeps the index below in range: a prefix of 128 gives full 16, one past the last
    // address byte.
    if (rest == 0) return true;
    // Keeps the leading bits of the partial byte: prefix 20 gives full 2 and rest 4, so the mask
    // is 0xf0.
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (bytes[static_cast<std::size_t>(full)] & mask) == (address.bytes[static_cast<std::size_t>(full)] & mask);
}

// Throws PolicyError at the first problem, so no partly filled policy is returned. Unknown members
// are errors as well, which makes a misspelt restriction show up instead of being ignored.
LocalPolicy LocalPolicy::from_json(const Json& document) {
    if (!document.is_object()) throw PolicyError("the policy must be a JSON object");
    static constexpr std::array<std::string_view, 7> KNOWN = {
        "deny_collectors",  "allow_collectors", "allow_targets",   "send_packages",
        "max_request_timeout", "max_ping_targets", "max_snmp_devices"};
    for (const auto& [key, value] : document.items()) {
        if (std::find(KNOWN.begin(), KNOWN.end(), key) == KNOWN.end())
            throw PolicyError(fmt::format("unknown member '{}'", key));
    }
    LocalPolicy p;
    if (document.contains("deny_collectors") && document.contains("allow_collectors"))
        throw PolicyError("'deny_collectors' and 'allow_collectors' exclude each other");
    if (document.contains("deny_collectors")) p.deny_ = name_list(document, "deny_collectors");
    if (document.contains("allow_collectors")) p.allow_ = name_list(document, "allow_collectors");
    if (document.contains("allow_targets")) {
        // Set even when the list is empty, which then allows no target at all.
        p.restrict_targets_ = true;
        for (const std::string& entry : name_list(document, "allow_targets")) {
            if (auto network = IpNetwork::parse(entry)) {
                p.networks_.push_back(*network);
            } else if (entry.find('/') == std::string::npos && valid_name(normalized_name(entry))) {
                // Stored in normalized form because listed() normalizes the host before comparing.
                p.names_.push_back(normalized_name(entry));
            } else {
                throw PolicyError(fmt::format("'allow_targets' holds '{}', which is neither an address, "
                                              "a network nor a host name",
                                              entry));
            }
        }
    }
    if (document.contains("send_packages")) {
        if (!document["send_packages"].is_boolean()) throw PolicyError("'send_packages' must be true or false");
        p.send_packages_ = document["send_packages"].get<bool>();
    }
    if (document.contains("max_request_timeout")) {
        const Json& v = document["max_request_timeout"];
        // Written as !(v > 0) so that NaN is refused too; v <= 0 would let it through.
        if (!v.is_number() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>()))
            throw PolicyError("'max_request_timeout' must be a number of seconds above 0");
        p.max_request_timeout_ = v.get<double>();
    }
    if (document.contains("max_ping_targets")) p.max_ping_targets_ = count_member(document, "max_ping_targets");
    if (document.contains("max_snmp_devices")) p.max_snmp_devices_ = count_member(document, "max_snmp_devices");
    return p;
}

bool LocalPolicy::collector_allowed(std::string_view capability) const {
    // An allow list decides alone, and an empty one allows nothing; without it, whatever is not
    // denied may run.
    if (allow_) return std::find(allow_->begin(), allow_->end(), capability) != allow_->end();
    return std::find(deny_.begin(), deny_.end(), capability) == deny_.end();
}

bool LocalPolicy::group_allowed(const std::vector<std::string_view>& names) const {
    // With an allow list one permitted name is enough, with a deny list one denied name blocks the
    // group. For the names a and b, allowing only a gives true and denying only a gives false.
    if (allow_)
        return std::any_of(names.begin(), names.end(), [this](std::string_view n) { return collector_allowed(n); });
    return std::all_of(names.begin(), names.end(), [this](std::string_view n) { return collector_allowed(n); });
}

bool LocalPolicy::listed(std::string_view host) const {
    if (!restrict_targets_) return true;
    // Literals are compared with the networks only, and other hosts with the names only; nothing
    // is resolved here.
    if (auto address = parse_ip_address(host)) {
        return std::any_of(networks_.begin(), networks_.end(),
                           [&](const IpNetwork& n) { return n.contains(*address); });
    }
    std::string name = normalized_name(host);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Decides on the requested host together with the address to connect to, which may be empty. A
// listed name passes whatever its address is; a name that is not listed can still pass through an
// address in a listed network.
bool LocalPolicy::target_allowed(std::string_view host, std::string_view address) const {
    if (!restrict_targets_) return true;
    if (listed(host)) {
        // An address literal is itself the address; a listed name may
        // resolve anywhere. A different address for a literal is refused.
        if (address.empty() || !parse_ip_address(host)) return true;
        // Host is a listed literal here and an address was given as well, so that address has to
        // be listed too.
        return listed(address);
    }
    // A literal that is not listed stays refused whatever the address says, and a name without an
    // address offers nothing more to check.
    if (parse_ip_address(host) || address.empty()) return false;
    // Parsing first makes sure that listed() takes the text as an address and does not compare it
    // with the host names.
    return parse_ip_address(address) && listed(address);
}

std::shared_ptr<const LocalPolicy> local_policy() {
    std::lock_guard<std::mutex> lock(policy_mutex);
    return current_policy;
}

void set_local_policy(std::shared_ptr<const LocalPolicy> policy) {
    std::lock_guard<std::mutex> lock(policy_mutex);
    current_policy = std::move(policy);
}

namespace {
// Starts as false on each thread, so a new thread does not inherit the setting of the one that
// created it.
thread_local bool thread_governed = false;
}

// Remembers the former value so that scopes can nest; they have to end in reverse order and on the
// thread that opened them.
TargetPolicyScope::TargetPolicyScope(bool applies) : previous_(thread_governed) { thread_governed = applies; }

TargetPolicyScope::~TargetPolicyScope() { thread_governed = previous_; }

bool target_policy_applies() { return thread_governed; }

bool connection_allowed(std::string_view host, std::string_view address) {
    if (!thread_governed) return true;
    // The copied pointer keeps the policy alive during the check, even if set_local_policy()
    // replaces it meanwhile.
    auto policy = local_policy();
    return !policy || policy->target_allowed(host, address);
}

std::string policy_refusal(std::string_view host) {
    return fmt::format("Target {} not allowed by local policy", log_safe(host, 256));
}

}  // namespace qv
