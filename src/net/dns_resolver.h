#pragma once
// CONTRACT shared by the uploader and the public-address collector.
// Resolves a name through the name servers of the resolver configuration
// (c-ares on Linux, the Windows DNS API on Windows): the name is absolute (no
// search domains, no hosts file), aliases are followed, and one time limit
// bounds the whole look-up (shortened to the thread's deadline; the agent's
// exit request ends it: core/deadline.h).
#include <optional>
#include <string>
#include <vector>

namespace qv::net {

class DnsResolver {
public:
    explicit DnsResolver(std::string host);
    // record_type "A" or "AAAA"; the addresses found, or nullopt on failure.
    std::optional<std::vector<std::string>> resolve(const std::string& record_type, double timeout = 5.0) const;

    // Resolver configuration file to read (default /etc/resolv.conf); tests
    // point it elsewhere. Process-wide. Not used on Windows, whose resolver
    // settings live in the system.
    static void set_resolv_conf(std::string path);

    // Name servers to query instead of those of the resolver configuration,
    // as "addr[:port]" entries separated by commas ("127.0.0.1:5353,[::1]:5353").
    // The resolver configuration has no way to name a port, so tests that run
    // a name server on a spare port use this. An empty text restores the
    // servers of the resolver configuration. Process-wide. On Windows only
    // IPv4 servers on port 53 can be named (the look-up fails otherwise).
    static void set_servers(std::string servers);

private:
    std::string host_;
};

}  // namespace qv::net
