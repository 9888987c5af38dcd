#pragma once
// Name look-up through the system's ordinary resolver (getaddrinfo: hosts
// file and NSS included; GetAddrInfoW on Windows), for names that must
// resolve the way every other program on the host sees them, such as
// localhost.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv::net {

// Most addresses system_resolve() returns.
inline constexpr std::size_t MAX_SYSTEM_ADDRESSES = 8;

// The IPv4 and IPv6 addresses of `host` as text, in the resolver's order and
// without repeats (at most MAX_SYSTEM_ADDRESSES), or nullopt with `error`
// set ("Cannot resolve <host>: <reason>").
std::optional<std::vector<std::string>> system_resolve(const std::string& host, std::string& error);

}  // namespace qv::net
