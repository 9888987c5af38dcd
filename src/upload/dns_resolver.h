#pragma once
// CONTRACT shared by the uploader and the public-address collector.
// Resolves a name through the name servers of the resolver configuration with
// c-ares: the name is absolute (no search domains, no hosts file), aliases
// are followed, and one time limit bounds the whole look-up.
#include <optional>
#include <string>
#include <vector>

namespace qv {

class DNSResolver {
public:
    explicit DNSResolver(std::string host);
    // record_type "A" or "AAAA"; the addresses found, or nullopt on failure.
    std::optional<std::vector<std::string>> resolve(const std::string& record_type, double timeout = 5.0) const;

    // Resolver configuration file to read (default /etc/resolv.conf); tests
    // point it elsewhere. Process-wide.
    static void set_resolv_conf(std::string path);
};

}  // namespace qv
