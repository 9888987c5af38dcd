/*
 * Builds the list of ports the host serves. listening_ports gathers the sockets, the ephemeral
 * range and the dual-stack setting from the system, and listening_ports_from filters and labels
 * them using only its arguments. That takes two passes, because the label of an IPv6 TCP listener
 * depends on IPv4 listeners that may come later in the input.
 */
#include "host/ports.h"

#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "core/options.h"
#include "net/socket.h"

namespace qv {

// A value that is not an object, or a missing or null list, leaves no port monitored.
ListeningPortsOptions ListeningPortsOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"monitored_ports"}, "listening_ports");
    ListeningPortsOptions out;
    if (!options.is_object()) return out;
    auto it = options.find("monitored_ports");
    if (it == options.end() || it->is_null()) return out;
    if (!it->is_array())
        throw OptionError("listening_ports() option 'monitored_ports' must be a list of port numbers, not " +
                          std::string(it->type_name()));
    for (const auto& v : *it) {
        if (v.is_number_integer()) {
            out.monitored_ports.push_back(v.get<int64_t>());
        } else if (v.is_number_float()) {
            double d = v.get<double>();
            // Takes 8080.0 as 8080 and passes over 80.5. The bound keeps the conversion to int64_t
            // exact and within range.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
                out.monitored_ports.push_back(static_cast<int64_t>(d));
        }
    }
    return out;
}

// Within either family, a type other than stream counts as UDP.
std::optional<std::string> host::detail::proto_key(int family, int type) {
    if (family == net::IPV4_FAMILY) return std::string(type == net::STREAM_SOCKET_TYPE ? "tcp" : "udp");
    if (family == net::IPV6_FAMILY) return std::string(type == net::STREAM_SOCKET_TYPE ? "tcp6" : "udp6");
    return std::nullopt;
}

Json listening_ports_from(const std::vector<SocketRecord>& sockets, std::pair<int, int> ephemeral, bool dual_stack,
                          const ListeningPortsOptions& options) {
    const std::set<int64_t> monitored(options.monitored_ports.begin(), options.monitored_ports.end());
    std::map<int, std::string> tcp6_address;  // port -> address of its last IPv6 TCP listener
    std::set<int> tcp4_ports;
    struct Entry {
        int port;
        const char* label;
        std::string address;
    };
    std::vector<Entry> entries;
    for (const auto& s : sockets) {
        if (s.address.empty() || s.port == 0) continue;
        auto key = host::detail::proto_key(s.family, s.type);
        if (!key) continue;
        const char* label = nullptr;
        // The table has an entry for each key proto_key can return, so label is set when the loop
        // ends.
        for (const auto& [k, l] : host::PROTOCOLS)
            if (*key == k) label = l;
        const bool tcp = *key == "tcp" || *key == "tcp6";
        // TCP sockets must be listening; UDP sockets must carry -1, the mark for having no state.
        if (tcp ? s.state != host::TCP_STATE_LISTEN : s.state != -1) continue;
        const int port = s.port;
        // Both ends belong to the range: with 32768 to 60999, port 60999 is dropped unless
        // monitored and 61000 is kept.
        if (port >= ephemeral.first && port <= ephemeral.second && !monitored.count(port)) continue;
        std::string address = s.address;
        const bool v6 = *key == "tcp6" || *key == "udp6";
        // Folds the spellings of the IPv6 wildcard into one, so the second pass need only compare
        // with "::".
        if (v6 && (address == "::" || address == "::0" || address == "0:0:0:0:0:0:0:0")) address = "::";
        if (*key == "tcp6") tcp6_address[port] = address;
        if (*key == "tcp") tcp4_ports.insert(port);
        entries.push_back(Entry{port, label, std::move(address)});
    }
    Json out = Json::array();
    for (auto& e : entries) {
        const char* label = e.label;
        // A wildcard IPv6 listener on 443 becomes "TCP (Dual-Stack)" when no IPv4 listener uses
        // 443. With one, even on a single address, both rows keep their own labels.
        if (dual_stack && std::string_view(label) == "TCP (IPv6)" && !tcp4_ports.count(e.port)) {
            auto it = tcp6_address.find(e.port);
            if (it != tcp6_address.end() && it->second == "::") label = host::DUAL_STACK_LABEL;
        }
        out.push_back(Json::array({e.port, label, std::move(e.address)}));
    }
    return out;
}

Json listening_ports(const ListeningPortsOptions& options) {
    const bool dual_stack = check_ipv6_dual_stack();
    const auto range = get_ephemeral_port_range();
    return listening_ports_from(host::detail::enumerate_connections(), range, dual_stack, options);
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability PORTS{
    .name = "ports",
    .rank = 80,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/net/tcp"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor PORTS_COLLECTOR{
    .config_key = "ports",
    .rows = {{"ports", "listening_ports", call_with<ListeningPortsOptions, listening_ports>, true}},
    .gate = &PORTS,
};
}  // namespace qv::host
