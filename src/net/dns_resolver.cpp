// What every system's resolver shares: the settings, the checks of the
// arguments, the time limit and the log line of a failure. The look-up itself
// is in net/<system>/dns_resolver.cpp.
#include "net/dns_resolver.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "net/dns_detail.h"

namespace qv::net {

namespace {

constexpr const char* DEFAULT_RESOLV_CONF = "/etc/resolv.conf";

struct ResolverSettings {
    std::mutex lock;
    std::string resolv_conf = DEFAULT_RESOLV_CONF;
    std::string servers;  // override of the configuration's name servers
};

ResolverSettings& settings() {
    static ResolverSettings s;
    return s;
}

}  // namespace

DnsResolver::DnsResolver(std::string host) : host_(std::move(host)) {}

void DnsResolver::set_resolv_conf(std::string path) {
    auto& s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.resolv_conf = path.empty() ? DEFAULT_RESOLV_CONF : std::move(path);
}

void DnsResolver::set_servers(std::string servers) {
    auto& s = settings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.servers = std::move(servers);
}

std::optional<std::vector<std::string>> DnsResolver::resolve(const std::string& record_type, double timeout) const {
    bool ipv6 = false;
    if (record_type == "AAAA") {
        ipv6 = true;
    } else if (record_type != "A") {
        throw std::invalid_argument("unsupported record type: " + record_type);
    }

    detail::DnsSettings current;
    {
        auto& s = settings();
        std::lock_guard<std::mutex> guard(s.lock);
        current.resolv_conf = s.resolv_conf;
        current.servers = s.servers;
    }

    try {
        if (host_.empty()) throw detail::DnsFailure("empty host name");
        if (host_.find('\0') != std::string::npos) throw detail::DnsFailure("host name contains a NUL character");
        if (!(timeout > 0) || !std::isfinite(timeout)) throw detail::DnsFailure(fmt::format("invalid time limit {}", timeout));
        // The thread's deadline shortens the limit; the agent's exit ends the wait.
        timeout = bounded_wait(timeout);
        if (!(timeout > 0)) throw detail::DnsFailure("no time left for the look-up");
        return detail::query_addresses(host_, ipv6, timeout, current);
    } catch (const detail::DnsFailure& f) {
        log(fmt::format("DNS error resolving {} {}: {}", host_, record_type, f.what()), LogLevel::info);
        return std::nullopt;
    }
}

}  // namespace qv::net
