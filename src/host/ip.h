#pragma once
// The host's public IPv4 and IPv6 addresses as the internet sees them, asked
// of an HTTPS echo service over a connection held to one address family.
// A found address is reused for a minute; after repeated failures the
// service is left alone for up to five minutes at a time.
#include "core/collector.h"
#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"

namespace qv {

namespace host {
// The echo service's host name, a build setting.
inline constexpr const char* ECHO_HOST = QV_ECHO_HOST;
inline constexpr int ECHO_PORT = 443;
inline constexpr double POSITIVE_CACHE_TTL = 60.0;
inline constexpr std::array<double, 4> NEGATIVE_BACKOFF_SCHEDULE = {60.0, 120.0, 240.0, 300.0};
inline constexpr std::size_t MAX_RESPONSE_BODY = 64;
// Most bytes of the answer looked at (larger answers are reported as this many).
inline constexpr std::size_t MAX_READ_BODY = 4 * host::MAX_RESPONSE_BODY;
inline constexpr double ECHO_TIMEOUT = 5.0;
inline constexpr double ECHO_DNS_TIMEOUT = 5.0;
// Most addresses of one look-up that are tried.
inline constexpr std::size_t MAX_ECHO_ADDRESSES = 16;
}  // namespace host

// One family's cache; timestamps on the boot-time clock.
struct IpCache {
    double timestamp = 0;
    std::optional<std::string> ip;
    int failures = 0;
};

namespace host::detail {
// The process-wide caches.
IpCache& ip_v4_cache();
IpCache& ip_v6_cache();
}  // namespace host::detail

// Where the echo service is and how its certificate is checked.
struct EchoService {
    std::string host = qv::host::ECHO_HOST;
    int port = host::ECHO_PORT;
    // CA certificates trusted for the service, the same bundle as the API's;
    // when the file is missing the system trust store is used.
    std::string ca_bundle_path = QV_CA_BUNDLE_PATH;
    double timeout = host::ECHO_TIMEOUT;
    double dns_timeout = host::ECHO_DNS_TIMEOUT;
};

namespace host::detail {
// The pause in seconds after `failures` consecutive failures.
double negative_backoff(int failures);

// The accepted address text (trimmed, as received) or null.
Json validate_ip(std::string_view body, bool ipv6);

// Globally reachable by the IANA special-purpose registries, not shared
// address space, not multicast, not an IPv4-mapped IPv6 address. False for
// text that is not an address.
bool is_public_ip(const std::string& address);

// Records one failure: the address is forgotten, the count goes up.
void record_failure(IpCache& cache, const Clock& clock);
}  // namespace host::detail

// The public address of the family (IPv6 when `ipv6`), or null. Never throws.
Json get_ip(bool ipv6);
Json get_ip(bool ipv6, IpCache& cache, const EchoService& echo, const Clock& clock);

// A connection could not be made (DNS, connect, TLS), or broke.
struct ConnectionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An HTTPS connection that uses only addresses of one family, looked up
// through net::DnsResolver, each of which is tried in order.
class FamilyHttpsConnection {
public:
    FamilyHttpsConnection(std::string host, int port = host::ECHO_PORT, bool ipv6 = false, double timeout = host::ECHO_TIMEOUT,
                          std::string ca_bundle = {}, double dns_timeout = host::ECHO_DNS_TIMEOUT);

    // Sends `request` (its URL is filled in from `path`) over the first
    // address that connects. Throws ConnectionError when none does or the
    // exchange breaks after connecting.
    net::HttpResponse request(const std::string& path, net::HttpRequest request = {}) const;

    // The addresses to try. Throws ConnectionError when there are none.
    std::vector<std::string> resolve() const;

private:
    std::string host_;
    int port_;
    bool ipv6_;
    double timeout_;
    std::string ca_bundle_;
    double dns_timeout_;
};

namespace host {
extern const CollectorDescriptor IPV4_COLLECTOR;
extern const CollectorDescriptor IPV6_COLLECTOR;
}  // namespace host

}  // namespace qv
