/*
 * Parses the counter table of /proc/net/dev and builds the network sample from counters and link
 * states. The link states decide which interfaces count as working, and only their counters become
 * records, in the order the counters came in. Malformed counter lines throw instead of being
 * skipped, so a parse yields the whole table or nothing.
 */
#include "host/network.h"

#include <cctype>
#include <stdexcept>

#include "core/text.h"

namespace qv {

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
    std::vector<InterfaceCounters> out;
    size_t line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline leaves the rest empty, which ends the loop after that line
        // is handled.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // The table opens with two heading lines.
        if (line_no++ < 2) continue;
        if (trim_view(line).empty()) continue;
        // Searching from the right allows a colon inside the name: "eth0:1: 500 ..." gives
        // "eth0:1". A colon in first place would mean an empty name and is rejected.
        size_t colon = line.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            throw std::runtime_error("malformed line in /proc/net/dev: " + std::string(line));
        InterfaceCounters c;
        c.name = trim(line.substr(0, colon));
        uint64_t v[16];
        const auto fields = split_ws(line.substr(colon + 1));
        if (fields.size() != 16) throw std::runtime_error("malformed line in /proc/net/dev: " + std::string(line));
        for (size_t n = 0; n < 16; ++n) {
            auto value = parse_uint64(fields[n]);
            if (!value) throw std::runtime_error("malformed line in /proc/net/dev: " + std::string(line));
            v[n] = *value;
        }
        // Eight receive columns come first, then eight transmit columns, so sent bytes start at
        // index 8. Columns 4 to 7 and 12 to 15 must be valid numbers but are not kept.
        c.bytes_recv = v[0];
        c.packets_recv = v[1];
        c.errin = v[2];
        c.dropin = v[3];
        c.bytes_sent = v[8];
        c.packets_sent = v[9];
        c.errout = v[10];
        c.dropout = v[11];
        out.push_back(std::move(c));
    }
    return out;
}

// "lo" must match exactly, while "loopback" is a prefix in any letter case: "Loopback
// Pseudo-Interface 1" matches, "lowpan0" does not.
bool host::detail::is_loopback(std::string_view name) {
    if (name == "lo") return true;
    static constexpr std::string_view prefix = "loopback";
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

std::vector<std::string> working_interfaces(const std::vector<std::string>& names, const LinkStates& links) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        auto it = links.find(name);
        // An interface missing from the table has gone since the counters were read.
        if (it == links.end() || !it->second.up) continue;
        if (host::detail::is_loopback(name)) continue;
        if (!it->second.has_address) continue;
        out.push_back(name);
    }
    return out;
}

Json network_from(const std::vector<InterfaceCounters>& counters, const LinkStates& links) {
    std::vector<std::string> names;
    names.reserve(counters.size());
    for (const auto& c : counters) names.push_back(c.name);
    auto working = working_interfaces(names, links);
    Json out = Json::array();
    for (const auto& c : counters) {
        bool keep = false;
        // Selection goes by name, so counters sharing a working name are all kept. The scan is
        // linear for each counter, and an empty working list gives an empty array.
        for (const auto& w : working) keep = keep || w == c.name;
        if (!keep) continue;
        Json rec = Json::object();
        rec["bytes_sent"] = c.bytes_sent;
        rec["bytes_recv"] = c.bytes_recv;
        rec["packets_sent"] = c.packets_sent;
        rec["packets_recv"] = c.packets_recv;
        rec["errin"] = c.errin;
        rec["errout"] = c.errout;
        rec["dropin"] = c.dropin;
        rec["dropout"] = c.dropout;
        // Each record sits in an object of its own with the interface name as its single key, so
        // the array carries the order.
        Json one = Json::object();
        one[c.name] = std::move(rec);
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability NETWORK{
    .name = "network",
    .rank = 50,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/net/dev"),
    .windows = CapabilityCheck::always(),
};
}  // namespace

const CollectorDescriptor NETWORK_COLLECTOR{
    .config_key = "network",
    .rows = {{"network", "network", call<network>}},
    .gate = &NETWORK,
};
}  // namespace qv::host
