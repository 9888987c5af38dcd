#pragma once
// Traffic counters of the host's working interfaces: up, not loopback, and
// carrying at least one address.
#include "core/collector.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace qv {

// Counters of one interface, in the order they are sent.
struct InterfaceCounters {
    std::string name;
    uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0;
    uint64_t errin = 0, errout = 0, dropin = 0, dropout = 0;
};

// Parses the text of /proc/net/dev (two header lines, then one line per
// interface), keeping the file's order. Throws on a malformed line.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

// What the interface table says about one interface.
struct LinkState {
    bool up = false;           // running: administratively up with a working link
    bool has_address = false;  // at least one address of any family (link-layer included)
};
using LinkStates = std::unordered_map<std::string, LinkState>;

// The interface table of the running host.
LinkStates read_link_states();

namespace host::detail {
// "lo" exactly, or a name beginning with "loopback" in any case.
bool is_loopback(std::string_view name);
}  // namespace host::detail

// The working interfaces among `names` (in that order).
std::vector<std::string> working_interfaces(const std::vector<std::string>& names, const LinkStates& links);
// The working interfaces of the running host, in /proc/net/dev order (the
// adapter list's on Windows, where an interface is named by its friendly
// name).
std::vector<std::string> interfaces();

// The `network` value from parsed counters and the interface table.
Json network_from(const std::vector<InterfaceCounters>& counters, const LinkStates& links);
Json network();

namespace host {
extern const CollectorDescriptor NETWORK_COLLECTOR;
}  // namespace host

}  // namespace qv
