#pragma once
// Ports on which the host offers services: listening TCP sockets and bound
// UDP sockets, with ports of the ephemeral range left out unless monitored.
#include "core/collector.h"
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qv {

namespace host {
// Protocol key and label.
inline constexpr std::pair<const char*, const char*> PROTOCOLS[] = {
    {"tcp", "TCP (IPv4)"}, {"tcp6", "TCP (IPv6)"}, {"udp", "UDP (IPv4)"}, {"udp6", "UDP (IPv6)"}};
inline constexpr const char* DUAL_STACK_LABEL = "TCP (Dual-Stack)";
inline constexpr std::pair<int, int> DEFAULT_EPHEMERAL_RANGE{32768, 60999};
// TCP state number of a listening socket.
inline constexpr int TCP_STATE_LISTEN = 10;
}  // namespace host

// One internet socket of the host.
struct SocketRecord {
    int family = 0;        // AF_INET or AF_INET6
    int type = 0;          // SOCK_STREAM or SOCK_DGRAM
    std::string address;   // local address as text; empty when the socket has no local port
    uint16_t port = 0;     // local port, 0 when none
    int state = -1;        // TCP state number; -1 for UDP sockets, which have none
};

struct ListeningPortsOptions {
    // Ports reported even when they lie in the ephemeral range.
    std::vector<int64_t> monitored_ports;

    // From the `ports` group's configuration object. Fails (OptionError) on an
    // unknown member or a `monitored_ports` that is not a list; members of the
    // list that are not whole numbers name no port and are passed over.
    static ListeningPortsOptions from_json(const Json& options);
};

// First and last port of the ephemeral range; the default when the file is
// missing, unreadable or does not hold exactly two integers, and on Windows.
std::pair<int, int> get_ephemeral_port_range(const std::string& path = "/proc/sys/net/ipv4/ip_local_port_range");

// Whether an IPv6 wildcard socket also accepts IPv4: the file holds "0", or
// is missing (always on Windows). Throws when the file exists but cannot be
// read.
bool check_ipv6_dual_stack(const std::string& path = "/proc/sys/net/ipv6/bindv6only");

namespace host::detail {
// "tcp", "tcp6", "udp" or "udp6"; nullopt for a family that is neither IPv4
// nor IPv6.
std::optional<std::string> proto_key(int family, int type);
}  // namespace host::detail

// Where the sockets come from on Linux: the socket-diagnostics interface,
// with the /proc/net tables under `proc_root` as the fallback. Windows reads
// the extended TCP and UDP tables and has no use for it.
struct SocketSources {
    std::string proc_root = "/proc";
    bool use_netlink = true;
};

namespace host::detail {
// The TCP listeners and UDP sockets of every process, in the order TCP over
// IPv4, TCP over IPv6, UDP over IPv4, UDP over IPv6. A kind that is refused
// for lack of permission (or, for IPv6, absent) is left out.
std::vector<SocketRecord> enumerate_connections(const SocketSources& sources = {});
}  // namespace host::detail

// The `ports` value from a socket enumeration and the two settings.
Json listening_ports_from(const std::vector<SocketRecord>& sockets, std::pair<int, int> ephemeral, bool dual_stack,
                          const ListeningPortsOptions& options);

Json listening_ports(const ListeningPortsOptions& options = {});

namespace host {
extern const CollectorDescriptor PORTS_COLLECTOR;
}  // namespace host

}  // namespace qv
