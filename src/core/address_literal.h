#pragma once
// IP address literals read as the system's inet_pton reads them.
#include <array>
#include <optional>
#include <string_view>

namespace qv {

// The 4 bytes of a dotted IPv4 literal ("192.0.2.1"); nullopt for any other
// text.
std::optional<std::array<unsigned char, 4>> parse_ipv4_literal(std::string_view text);

// The 16 bytes of an IPv6 literal ("2001:db8::1", "::ffff:192.0.2.1"), no
// brackets, no zone; nullopt for any other text.
std::optional<std::array<unsigned char, 16>> parse_ipv6_literal(std::string_view text);

}  // namespace qv
