// The operator's local policy: which collectors may run, which addresses
// and names collectors may connect to, and the ceilings on what the server
// may ask.
#include <gtest/gtest.h>

#include <string>

#include "core/policy.h"

namespace qv {
namespace {

// The text must be valid JSON: a syntax error would throw from Json::parse, before LocalPolicy
// sees anything, and would not be a PolicyError.
LocalPolicy policy_of(const char* text) { return LocalPolicy::from_json(Json::parse(text)); }

// Each row parses a network and an address separately and asks whether one contains the other. The
// second loop holds texts that must not parse as a network at all.
TEST(IpNetworkTest, ParsesAddressesAndNetworksOfBothFamilies) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.1", true},
        {"127.0.0.0/8", "127.255.255.254", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.20.0.0/16", "10.20.255.1", true},
        {"10.20.0.0/16", "10.21.0.1", false},
        {"10.20.0.0/12", "10.31.0.1", true},   // a prefix that ends inside a byte
        {"10.20.0.0/12", "10.32.0.1", false},
        {"192.0.2.7", "192.0.2.7", true},      // one address is a /32
        {"192.0.2.7", "192.0.2.8", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "::1", false},           // families never mix
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"fe80::/10", "fe80::1%eth0", true},   // a zone does not change the address
        {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // mapped IPv4 is IPv4
        {"::ffff:10.0.0.0/104", "10.1.2.3", true},
        {"::ffff:10.0.0.0/104", "11.1.2.3", false},
        {"::1/128", "[::1]", true},
    };
    for (const auto& c : cases) {
        auto network = IpNetwork::parse(c.network);
        auto address = parse_ip_address(c.address);
        // Both results are dereferenced on the next line, so the test must stop here if either
        // failed to parse.
        ASSERT_TRUE(network && address) << c.network << " " << c.address;
        EXPECT_EQ(network->contains(*address), c.inside) << c.network << " " << c.address;
    }
    // The bounds are 32 and 128 bits. A mapped network with /95 would cut into the 96-bit prefix
    // and has no IPv4 length, as 95 - 96 is negative, so it is refused as well.
    for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1", "10.0.0/8", "db.internal",
                            "10.0.0.0/8x", "1.2.3.4.5", "::ffff:10.0.0.0/95"})
        EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
}

// A policy without allow_targets is unrestricted even when it sets other members. That differs
// from an empty list, which refuses every target.
TEST(LocalPolicyTest, NoTargetListAllowsEveryTarget) {
    LocalPolicy p = policy_of(R"({"deny_collectors": ["docker"]})");
    EXPECT_FALSE(p.restricts_targets());
    EXPECT_TRUE(p.target_allowed("203.0.113.9"));
    EXPECT_TRUE(p.target_allowed("anything.example", "203.0.113.9"));
    EXPECT_TRUE(p.send_packages());
}

TEST(LocalPolicyTest, TargetsInsideAndOutsideTheList) {
    // The name is listed with capitals and a final dot, while the cases below ask for
    // "db.internal" and "DB.INTERNAL.": case and the final dot must not matter on either side.
    LocalPolicy p = policy_of(
        R"({"allow_targets": ["127.0.0.0/8", "::1/128", "10.20.0.0/16", "DB.Internal."]})");
    struct Case {
        const char* host;
        const char* address;  // "" before resolution
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", true},
        {"10.20.3.4", "", true},
        {"10.21.3.4", "", false},
        {"::1", "", true},
        {"[::1]", "", true},
        {"::2", "", false},
        {"192.0.2.1", "", false},
        // A listed name goes wherever it resolves, in any spelling.
        {"db.internal", "", true},
        {"db.internal", "198.51.100.7", true},
        {"DB.INTERNAL.", "", true},
        // A name not listed is decided by its address, and never before it
        // is resolved.
        {"localhost", "", false},
        {"localhost", "127.0.0.1", true},
        {"localhost", "::1", true},
        {"evil.example", "203.0.113.9", false},
        {"evil.example", "::ffff:127.0.0.1", true},
        {"evil.example", "not-an-address", false},
        // An address literal is its own address: another one is refused.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "203.0.113.9", false},
        {"sub.db.internal", "203.0.113.9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.target_allowed(c.host, c.address), c.allowed) << c.host << " at " << c.address;
}

// The presence of the member switches the restriction on, not its contents, so code that treats an
// empty list like a missing one would open every target.
TEST(LocalPolicyTest, EmptyTargetListAllowsNothing) {
    LocalPolicy p = policy_of(R"({"allow_targets": []})");
    EXPECT_TRUE(p.restricts_targets());
    EXPECT_FALSE(p.target_allowed("127.0.0.1"));
    EXPECT_FALSE(p.target_allowed("localhost", "127.0.0.1"));
}

// The two lists have opposite defaults: under deny_collectors a group that is not named may run,
// under allow_collectors it may not.
TEST(LocalPolicyTest, CollectorGroupsDeniedOrAllowed) {
    LocalPolicy deny = policy_of(R"({"deny_collectors": ["docker", "snmp"]})");
    EXPECT_FALSE(deny.collector_allowed("docker"));
    EXPECT_FALSE(deny.collector_allowed("snmp"));
    EXPECT_TRUE(deny.collector_allowed("redis"));

    LocalPolicy allow = policy_of(R"({"allow_collectors": ["cpu"]})");
    EXPECT_TRUE(allow.collector_allowed("cpu"));
    EXPECT_FALSE(allow.collector_allowed("docker"));
}

TEST(LocalPolicyTest, CeilingsAndPackages) {
    LocalPolicy p = policy_of(
        R"({"send_packages": false, "max_request_timeout": 2.5, "max_ping_targets": 3, "max_snmp_devices": 0})");
    EXPECT_FALSE(p.send_packages());
    EXPECT_EQ(p.max_request_timeout(), 2.5);
    EXPECT_EQ(p.max_ping_targets(), 3);
    // Zero is a ceiling of its own, meaning no devices, and must not be confused with a ceiling
    // that was not set.
    EXPECT_EQ(p.max_snmp_devices(), 0);
    LocalPolicy none = policy_of("{}");
    // Without the member there is no ceiling, and no default number takes its place.
    EXPECT_FALSE(none.max_request_timeout());
    EXPECT_FALSE(none.max_ping_targets());
}

// A policy with any mistake is refused as a whole, and the message has to name the member or the
// entry at fault so that the operator can find it.
TEST(LocalPolicyTest, MalformedPoliciesAreRefusedWithTheirReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // A misspelt member is an error and not skipped; if "deny_collector" were ignored, docker
    // would stay allowed. Values are not converted either: "no" is not false, "5" is not a number
    // and 2.5 is not a count. A timeout of 0 is refused, although a count of 0 is accepted in the
    // test above.
    const Case cases[] = {
        {"[]", "must be a JSON object"},
        {R"({"deny_collector": ["docker"]})", "unknown member 'deny_collector'"},
        {R"({"deny_collectors": "docker"})", "'deny_collectors' must be a list"},
        {R"({"deny_collectors": [1]})", "'deny_collectors' must be a list"},
        {R"({"deny_collectors": [], "allow_collectors": []})", "exclude each other"},
        {R"({"allow_targets": ["10.0.0.0/33"]})", "'10.0.0.0/33'"},
        {R"({"allow_targets": ["-oProxyCommand=x"]})", "neither an address"},
        {R"({"allow_targets": ["a b"]})", "neither an address"},
        {R"({"send_packages": "no"})", "'send_packages' must be true or false"},
        {R"({"max_request_timeout": 0})", "'max_request_timeout'"},
        {R"({"max_request_timeout": "5"})", "'max_request_timeout'"},
        {R"({"max_ping_targets": -1})", "'max_ping_targets'"},
        {R"({"max_snmp_devices": 2.5})", "'max_snmp_devices'"},
    };
    for (const auto& c : cases) {
        try {
            policy_of(c.text);
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and fails the test too, so the refusal has to be a PolicyError.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const PolicyError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

// The target is put into the message, so a line break inside it has to be escaped, or one refusal
// would spread over two lines.
TEST(LocalPolicyTest, RefusalTextIsOneEscapedLine) {
    EXPECT_EQ(policy_refusal("192.0.2.1"), "Target 192.0.2.1 not allowed by local policy");
    EXPECT_EQ(policy_refusal("a\nb").find('\n'), std::string::npos);
}

}  // namespace
}  // namespace qv
