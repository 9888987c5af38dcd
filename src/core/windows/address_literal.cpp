// IP address literals with Winsock's inet_pton.
#include "core/address_literal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace qv {

std::optional<std::array<unsigned char, 4>> parse_ipv4_literal(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s(text);
    std::array<unsigned char, 4> out{};
    // 1 means converted; 0 is malformed text and -1 an error.
    if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6_literal(std::string_view text) {
    const std::string s(text);
    std::array<unsigned char, 16> out{};
    // The bytes are in network order: "::1" gives fifteen zeros, then 1.
    if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace qv
