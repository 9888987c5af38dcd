/*
 * Finds the host's public IPv4 or IPv6 address by asking an HTTPS echo service, and caches the
 * outcome per family. get_ip answers from the cache while an address is fresh or a back-off is
 * running; otherwise ask_echo sends one request through FamilyHttpsConnection, which resolves the
 * name and tries the addresses in turn. The reply counts only if it is a lone address of the
 * wanted family outside the special-purpose blocks. Failures from any of these steps end in
 * record_failure, which drops the cached address and lengthens the wait before the next request.
 */
#include "host/ip.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <cstdio>
#include <iostream>
#include <typeinfo>

#include <fmt/format.h>

#include "core/address_literal.h"
#include "core/debug.h"
#include "core/text.h"
#include "net/dns_resolver.h"

namespace qv {
namespace {

using Bytes4 = std::array<std::uint8_t, 4>;
using Bytes16 = std::array<std::uint8_t, 16>;

// An address block: `prefix` holds the bytes in network order and `length` the number of leading
// bits that count, from 0 to 8 * N.
template <std::size_t N>
struct Block {
    std::array<std::uint8_t, N> prefix;
    int length;
};

// Compares byte by byte until the prefix bits are used up. For {172, 16, 0, 0} with length 12 the
// masks are 0xff and 0xf0, so a second byte of 20 matches (20 & 0xf0 is 16) and one of 32 does
// not. A length of 0 matches every address.
template <std::size_t N>
bool in_block(const std::array<std::uint8_t, N>& a, const Block<N>& b) {
    int bits = b.length;
    for (std::size_t i = 0; i < N && bits > 0; ++i, bits -= 8) {
        // The shift is done in int and can leave bits above the low byte (0xff << 4 is 0xff0); the
        // cast drops them.
        std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (b.prefix[i] & mask)) return false;
    }
    return true;
}

template <std::size_t N, std::size_t M>
bool in_any(const std::array<std::uint8_t, N>& a, const Block<N> (&blocks)[M]) {
    for (const auto& b : blocks)
        if (in_block(a, b)) return true;
    return false;
}

// IPv4 blocks that are not globally reachable (IANA IPv4 Special-Purpose
// Address Registry), the shared address space, multicast and reserved.
constexpr Block<4> V4_NOT_GLOBAL[] = {
    {{0, 0, 0, 0}, 8},        {{10, 0, 0, 0}, 8},       {{100, 64, 0, 0}, 10},  {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16},   {{172, 16, 0, 0}, 12},    {{192, 0, 0, 0}, 24},   {{192, 0, 2, 0}, 24},
    {{192, 168, 0, 0}, 16},   {{198, 18, 0, 0}, 15},    {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 4},      {{240, 0, 0, 0}, 4},      {{255, 255, 255, 255}, 32},
};
// Globally reachable entries inside the blocks above.
constexpr Block<4> V4_GLOBAL_EXCEPTIONS[] = {
    {{192, 0, 0, 9}, 32},
    {{192, 0, 0, 10}, 32},
};

// Writes each group high byte first and leaves the groups not given at zero: {0x2001, 0xdb8}
// becomes 20 01 0d b8 and twelve zero bytes. At most eight groups fit.
constexpr Bytes16 v6(std::initializer_list<std::uint16_t> groups) {
    Bytes16 out{};
    std::size_t i = 0;
    for (auto g : groups) {
        out[i++] = static_cast<std::uint8_t>(g >> 8);
        out[i++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return out;
}

// IPv6 blocks that are not globally reachable (IANA IPv6 Special-Purpose
// Address Registry), IPv4-mapped addresses and multicast.
constexpr Block<16> V6_NOT_GLOBAL[] = {
    {v6({0, 0, 0, 0, 0, 0, 0, 0}), 128},          // unspecified
    {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},          // loopback
    {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), 96},      // IPv4-mapped
    {v6({0x64, 0xff9b, 1}), 48},                  // local-use IPv4/IPv6 translation
    {v6({0x100, 0, 0, 0}), 64},                   // discard-only
    {v6({0x100, 0, 0, 1}), 64},                   // dummy prefix
    {v6({0x2001, 0}), 23},                        // IETF protocol assignments
    {v6({0x2001, 0xdb8}), 32},                    // documentation
    {v6({0x3fff, 0}), 20},                        // documentation
    {v6({0x5f00}), 16},                           // segment routing SIDs
    {v6({0xfc00}), 7},                            // unique local
    {v6({0xfe80}), 10},                           // link-local
    {v6({0xff00}), 8},                            // multicast
};
// Entries that lie inside 2001::/23, which the table above excludes as a whole. An exception has
// an effect only when a block in that table covers it.
constexpr Block<16> V6_GLOBAL_EXCEPTIONS[] = {
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 1}), 128},     // port control protocol anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 2}), 128},     // TURN anycast
    {v6({0x2001, 1, 0, 0, 0, 0, 0, 3}), 128},     // DNS-SD service registration anycast
    {v6({0x2001, 3}), 32},                        // AMT
    {v6({0x2001, 4, 0x112}), 48},                 // AS112-v6
    {v6({0x2001, 0x20}), 28},                     // ORCHIDv2
    {v6({0x2001, 0x30}), 28},                     // drone remote ID
};

// Four decimal numbers 0-255 separated by dots, without leading zeros.
std::optional<Bytes4> parse_v4(std::string_view s) {
    Bytes4 out{};
    std::size_t part = 0, i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
        std::size_t digits = i - start;
        // A single "0" is accepted but "01" is refused, since some parsers read a leading zero as
        // octal.
        if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Trailing characters make the text invalid, so callers have to trim it first.
    if (i != s.size()) return std::nullopt;
    return out;
}

std::optional<Bytes16> parse_v6(std::string_view s) {
    // 45 characters is the longest written form: six groups of four digits with their colons (30)
    // and a dotted IPv4 tail (15).
    if (s.find(':') == std::string_view::npos || s.size() > 45) return std::nullopt;
    return parse_ipv6_literal(s);
}

bool public_v4(const Bytes4& a) { return in_any(a, V4_GLOBAL_EXCEPTIONS) || !in_any(a, V4_NOT_GLOBAL); }

bool public_v6(const Bytes16& a) {
    // Multicast and IPv4-mapped addresses are refused ahead of the exceptions, so an entry added
    // there cannot let them through.
    if (in_block(a, Block<16>{v6({0xff00}), 8})) return false;
    if (in_block(a, Block<16>{v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), 96})) return false;
    return in_any(a, V6_GLOBAL_EXCEPTIONS) || !in_any(a, V6_NOT_GLOBAL);
}

// The first 64 characters of `body` in quotes, control characters escaped.
std::string snippet(std::string_view body) {
    std::size_t end = 0;
    // Counts characters, not bytes, so a multi-byte character is not cut in half; a byte that
    // starts no valid sequence counts as one.
    for (int chars = 0; end < body.size() && chars < 64; ++chars) {
        std::size_t n = utf8_sequence_length(body, end);
        end += n ? n : 1;
    }
    std::string out = "'";
    for (std::size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            default:
                // Escapes a control byte as four characters, for example \x1b. Bytes from 0x80 up
                // pass unchanged, which keeps multi-byte characters whole.
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    return log_safe(out + "'", 512);
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports a failed check as "does not exist" instead of throwing.
    return !path.empty() && std::filesystem::exists(path, ec);
}

// One request to the echo service; the address text or null. Failures are
// logged here and recorded by the caller.
Json ask_echo(bool ipv6, const EchoService& echo) {
    const std::string& host = echo.host;
    FamilyHttpsConnection conn(host, echo.port, ipv6, echo.timeout, file_exists(echo.ca_bundle_path) ? echo.ca_bundle_path : "",
                               echo.dns_timeout);
    net::HttpRequest request;
    request.method = "GET";
    // Larger than any error page the service may send with its status, and
    // still bounded; only the first MAX_READ_BODY bytes are looked at.
    request.max_reply = 64 * 1024;
    net::HttpResponse reply = conn.request("/", request);

    const std::string reason = log_safe(reply.reason, 128);
    if (reply.ok) {
        log(fmt::format("Status: {}, Reason: {}", reply.status, reason), LogLevel::debug);
        if (reply.status != 200) {
            log(fmt::format("{} returned HTTP {} {}", host, reply.status, reason), LogLevel::error);
            return nullptr;
        }
    }
    // request() returns a reply that is not ok only when it was too large. Such a reply is given
    // the length MAX_READ_BODY so that the next test refuses it before its body is looked at,
    // which requires MAX_READ_BODY to be greater than MAX_RESPONSE_BODY.
    std::size_t n = reply.ok ? std::min(reply.body.size(), host::MAX_READ_BODY) : host::MAX_READ_BODY;
    if (n > host::MAX_RESPONSE_BODY) {
        log(fmt::format("{} returned oversized body ({} bytes)", host, n), LogLevel::error);
        return nullptr;
    }
    std::string_view body(reply.body.data(), n);
    // Checked before the body is logged or turned into JSON text.
    if (!is_valid_utf8(body)) {
        log(fmt::format("{} returned non-UTF-8 body ({} bytes)", host, n), LogLevel::error);
        return nullptr;
    }
    log("Response body: " + log_safe(body, host::MAX_RESPONSE_BODY * 4), LogLevel::debug);
    Json ip = host::detail::validate_ip(body, ipv6);
    if (ip.is_null()) {
        log(fmt::format("{} returned non-{} body: {}", host, ipv6 ? "IPv6" : "IPv4", snippet(body)), LogLevel::error);
    }
    return ip;
}

}  // namespace

// Created at the first call and kept for the life of the process. The reference lets get_ip carry
// its state from one collection to the next.
IpCache& host::detail::ip_v4_cache() {
    static IpCache cache;
    return cache;
}

IpCache& host::detail::ip_v6_cache() {
    static IpCache cache;
    return cache;
}

// The first failure brings no wait, the second takes entry 0 of the schedule and the third entry
// 1; from there on the index stops at the last entry.
double host::detail::negative_backoff(int failures) {
    if (failures <= 1) return 0;
    std::size_t at = static_cast<std::size_t>(failures - 2);
    return host::NEGATIVE_BACKOFF_SCHEDULE[std::min(at, host::NEGATIVE_BACKOFF_SCHEDULE.size() - 1)];
}

bool host::detail::is_public_ip(const std::string& address) {
    if (auto a = parse_v4(address)) return public_v4(*a);
    if (auto a = parse_v6(address)) return public_v6(*a);
    return false;
}

// The size limit applies before trimming, so surrounding whitespace counts towards it. The result
// is the trimmed text as received, not a normalised form.
Json host::detail::validate_ip(std::string_view body, bool ipv6) {
    if (body.empty() || body.size() > host::MAX_RESPONSE_BODY) return nullptr;
    std::string_view text = trim_view(body);
    if (text.empty()) return nullptr;
    bool is_v4 = parse_v4(text).has_value();
    bool is_v6 = !is_v4 && parse_v6(text).has_value();
    if (!is_v4 && !is_v6) return nullptr;
    // Exactly one of the two flags is set here, so this single comparison refuses both kinds of
    // family mismatch.
    if (ipv6 != is_v6) return nullptr;
    std::string address(text);
    if (!host::detail::is_public_ip(address)) return nullptr;
    return address;
}

// Clearing the address moves get_ip to its back-off branch, and the new timestamp starts the wait.
void host::detail::record_failure(IpCache& cache, const Clock& clock) {
    cache.timestamp = clock.boottime();
    cache.ip.reset();
    ++cache.failures;
}

// Each family has its own cache, so a host without IPv6 does not delay its IPv4 lookups.
Json get_ip(bool ipv6) { return get_ip(ipv6, ipv6 ? host::detail::ip_v6_cache() : host::detail::ip_v4_cache(), EchoService{}, system_clock()); }

// An expired address is not used as a fallback: if the refresh fails, record_failure drops it and
// the result is null. Exceptions from the request are logged and treated like any other failure.
Json get_ip(bool ipv6, IpCache& cache, const EchoService& echo, const Clock& clock) {
    return debug("get_ip", [&]() -> Json {
        double age = clock.boottime() - cache.timestamp;
        if (cache.ip && age < host::POSITIVE_CACHE_TTL) return *cache.ip;
        if (!cache.ip) {
            double backoff = host::detail::negative_backoff(cache.failures);
            // During the wait this returns without touching the cache, so repeated calls neither
            // extend the back-off nor raise the failure count.
            if (backoff > 0 && age < backoff) return nullptr;
        }
        Json ip;
        try {
            ip = ask_echo(ipv6, echo);
        } catch (const ConnectionError& e) {
            log(std::string("Unexpected error occurred: ") + e.what(), LogLevel::error);
        } catch (const std::exception& e) {
            log(std::string("Unexpected error occurred: ") + e.what(), LogLevel::error);
            std::cerr << "get_ip: unexpected " << typeid(e).name() << ": " << e.what() << std::endl;
        }
        if (ip.is_null()) {
            host::detail::record_failure(cache, clock);
            return nullptr;
        }
        // The time is read again after the request, so a slow reply does not shorten the life of
        // the cached address.
        cache.timestamp = clock.boottime();
        cache.ip = ip.get<std::string>();
        // Starts the back-off afresh: the next failure is again followed by no wait.
        cache.failures = 0;
        return ip;
    })();
}

// Stores the settings only; name resolution and connecting happen in request().
FamilyHttpsConnection::FamilyHttpsConnection(std::string host, int port, bool ipv6, double timeout, std::string ca_bundle,
                                             double dns_timeout)
    : host_(std::move(host)),
      port_(port),
      ipv6_(ipv6),
      timeout_(timeout),
      ca_bundle_(std::move(ca_bundle)),
      dns_timeout_(dns_timeout) {}

// Returns at least one address or throws ConnectionError; a resolver error, a missing answer and
// an answer without usable addresses are all reported that way.
std::vector<std::string> FamilyHttpsConnection::resolve() const {
    const char* record_type = ipv6_ ? "AAAA" : "A";
    std::optional<std::vector<std::string>> answer;
    try {
        answer = net::DnsResolver(host_).resolve(record_type, dns_timeout_);
    } catch (const std::exception& e) {
        throw ConnectionError(fmt::format("DNS resolution failed for {}: {}", host_, e.what()));
    }
    std::vector<std::string> addresses;
    if (answer) {
        for (const auto& a : *answer) {
            // Keeps only literals of the wanted family, so other text in the answer never becomes
            // a connection target, and caps how many addresses request() may try.
            if (addresses.size() < host::MAX_ECHO_ADDRESSES &&
                (ipv6_ ? parse_ipv6_literal(a).has_value() : parse_ipv4_literal(a).has_value()))
                addresses.push_back(a);
        }
    }
    if (addresses.empty())
        throw ConnectionError(fmt::format("DNS resolution failed for {}: No DNS records found for {} ({})", host_, host_,
                                          record_type));
    return addresses;
}

net::HttpResponse FamilyHttpsConnection::request(const std::string& path, net::HttpRequest request) const {
    // The name is pasted into the URL below, where one of these characters would change which part
    // is the host, port or path. The colon also rules out IPv6 literals.
    if (host_.empty() || host_.find_first_of("/:@?#[] \r\n\t") != std::string::npos)
        throw std::invalid_argument("invalid echo host name: " + log_safe(host_, 256));
    request.url = fmt::format("https://{}:{}{}", host_, port_, path);
    request.verify_tls = true;
    request.ca_bundle = ca_bundle_;
    request.timeout = timeout_;
    // Connect, handshake and reading each have `timeout_`; this bounds a
    // service that trickles its answer.
    request.total_timeout = 3 * timeout_;
    request.ip_version = ipv6_ ? 6 : 4;
    // The name is resolved once and the addresses are tried in that order. The URL keeps the host
    // name while pinned_address names the target. The time limits apply to each attempt, so
    // several unreachable addresses add up.
    for (const auto& address : resolve()) {
        net::HttpRequest attempt = request;
        attempt.pinned_address = address;
        net::HttpResponse reply = net::http_request(attempt);
        // Once a connection was made, its outcome is final and no further address is tried.
        if (reply.connected) {
            // rfind with position 0 tests for a prefix. An oversized reply is returned for
            // ask_echo to report, so this text has to match the error wording of
            // net::http_request.
            if (!reply.ok && reply.error.rfind("Reply larger than", 0) != 0) throw ConnectionError(reply.error);
            return reply;
        }
        log(fmt::format("Could not connect to {}: {}", address, reply.error), LogLevel::error);
    }
    throw ConnectionError(
        fmt::format("Could not connect to {} on port {} with family {}", host_, port_, ipv6_ ? "IPv6" : "IPv4"));
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
// These fix the family, which gives each collector row a function without parameters.
Json public_ipv4() { return get_ip(false); }
Json public_ipv6() { return get_ip(true); }
}  // namespace

const CollectorDescriptor IPV4_COLLECTOR{.config_key = "ipv4", .rows = {{"ipv4", "", call<public_ipv4>}}};
const CollectorDescriptor IPV6_COLLECTOR{.config_key = "ipv6", .rows = {{"ipv6", "", call<public_ipv6>}}};
}  // namespace qv::host
