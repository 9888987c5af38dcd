#pragma once
// The system's half of DnsResolver::resolve(): net/linux queries the name
// servers with c-ares, net/windows through the Windows DNS API. The portable
// half (net/dns_resolver.cpp) checks the arguments, shortens the time limit
// to the thread's deadline and logs a failure.
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::net::detail {

// A DNS failure: the resolver logs its text and returns null.
struct DnsFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DnsSettings {
    std::string resolv_conf;  // resolver configuration file (Linux)
    std::string servers;      // "addr[:port],..." instead of the configured servers; empty: those
};

// The addresses of the A (ipv6 false) or AAAA records of `host`, in answer
// order, aliases followed, within `timeout` seconds (more than 0, already
// shortened to the thread's deadline); the wait ends early once should_stop()
// holds. Throws DnsFailure.
std::vector<std::string> query_addresses(const std::string& host, bool ipv6, double timeout,
                                         const DnsSettings& settings);

}  // namespace qv::net::detail
