// The interfaces of Linux: /proc/net/dev and getifaddrs.
#include "host/network.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "core/debug.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {

namespace {

std::vector<InterfaceCounters> read_net_dev() {
    int err = 0;
    auto text = read_file("/proc/net/dev", &err);
    if (!text) throw std::system_error(err, std::generic_category(), "cannot read /proc/net/dev");
    return parse_net_dev(*text);
}

}  // namespace

LinkStates read_link_states() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
    LinkStates states;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name) continue;
        LinkState& s = states[a->ifa_name];
        if (a->ifa_flags & IFF_RUNNING) s.up = true;
        // Only a network-layer address counts: an interface that carries no
        // more than its link-layer address (a bridge port) is not working.
        if (a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6))
            s.has_address = true;
    }
    ::freeifaddrs(list);
    return states;
}

std::vector<std::string> interfaces() {
    std::vector<std::string> names;
    for (auto& c : read_net_dev()) names.push_back(std::move(c.name));
    return working_interfaces(names, read_link_states());
}

Json network() {
    // One read of the counters serves both the interface order and the values.
    auto counters = read_net_dev();
    LinkStates links;
    try {
        links = read_link_states();
    } catch (const std::system_error& e) {
        // Interfaces whose addresses cannot be asked for are not reported.
        log(std::string("network: ") + e.what(), LogLevel::debug);
        return Json::array();
    }
    return network_from(counters, links);
}

}  // namespace qv
