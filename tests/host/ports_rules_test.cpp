// The rules of the `ports` value (which sockets count, the ephemeral range,
// the dual-stack label), on the socket families of the system it is built
// for: the same table runs on Linux and on Windows.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <vector>

#include "host/ports.h"

namespace qv {
namespace {

// ------------------------------------------------------------------ rules

SocketRecord sock(int family, int type, const char* address, int port, int state) {
    SocketRecord r;
    r.family = family;
    r.type = type;
    r.address = address;
    // Callers pass plain int ports; the record holds 16 bits, so values must stay within 0 to
    // 65535.
    r.port = static_cast<uint16_t>(port);
    r.state = state;
    return r;
}
// The state that makes a TCP socket count. UDP rows pass -1, as they have no connection state.
const int L = host::TCP_STATE_LISTEN;

TEST(ListeningPortsRules, DualStackLabelling) {
    struct Case {
        const char* name;
        std::vector<SocketRecord> sockets;
        // Whether an IPv6 wildcard socket also takes IPv4 connections, that is, bindv6only is off.
        bool dual_stack;
        const char* expected;
    };
    const Case cases[] = {
        {"separate v4 and v6 listeners",
         {sock(AF_INET, SOCK_STREAM, "0.0.0.0", 22, L), sock(AF_INET6, SOCK_STREAM, "::", 22, L)},
         true,
         R"J([[22,"TCP (IPv4)","0.0.0.0"],[22,"TCP (IPv6)","::"]])J"},
        {"v6 wildcard only", {sock(AF_INET6, SOCK_STREAM, "::", 443, L)}, true, R"J([[443,"TCP (Dual-Stack)","::"]])J"},
        {"v6 wildcard only, bindv6only set", {sock(AF_INET6, SOCK_STREAM, "::", 443, L)}, false,
         R"J([[443,"TCP (IPv6)","::"]])J"},
        {"long wildcard form", {sock(AF_INET6, SOCK_STREAM, "0:0:0:0:0:0:0:0", 80, L)}, true,
         R"J([[80,"TCP (Dual-Stack)","::"]])J"},
        {"::0 wildcard form for UDP", {sock(AF_INET6, SOCK_DGRAM, "::0", 53, -1)}, true, R"J([[53,"UDP (IPv6)","::"]])J"},
        {"last v6 listener of the port decides",
         {sock(AF_INET6, SOCK_STREAM, "::", 8080, L), sock(AF_INET6, SOCK_STREAM, "::1", 8080, L)},
         true,
         R"J([[8080,"TCP (IPv6)","::"],[8080,"TCP (IPv6)","::1"]])J"},
        {"every entry of the port changes together",
         {sock(AF_INET6, SOCK_STREAM, "::1", 8080, L), sock(AF_INET6, SOCK_STREAM, "::", 8080, L)},
         true,
         R"J([[8080,"TCP (Dual-Stack)","::1"],[8080,"TCP (Dual-Stack)","::"]])J"},
        {"UDP is never dual-stack", {sock(AF_INET6, SOCK_DGRAM, "::", 5353, -1)}, true,
         R"J([[5353,"UDP (IPv6)","::"]])J"},
        {"established, closed and portless sockets",
         {sock(AF_INET, SOCK_STREAM, "10.0.0.1", 22, 1), sock(AF_INET, SOCK_STREAM, "10.0.0.1", 23, 7),
          sock(AF_INET, SOCK_DGRAM, "", 0, -1), sock(AF_INET, SOCK_DGRAM, "0.0.0.0", 53, -1),
          sock(AF_UNIX, SOCK_STREAM, "x", 1, L)},
         true,
         R"J([[53,"UDP (IPv4)","0.0.0.0"]])J"},
        {"duplicates are kept",
         {sock(AF_INET, SOCK_STREAM, "0.0.0.0", 80, L), sock(AF_INET, SOCK_STREAM, "0.0.0.0", 80, L)},
         true,
         R"J([[80,"TCP (IPv4)","0.0.0.0"],[80,"TCP (IPv4)","0.0.0.0"]])J"},
    };
    for (const auto& c : cases) {
        // Lists are compared in order, so these cases also fix that entries follow the order of
        // the sockets.
        EXPECT_EQ(listening_ports_from(c.sockets, host::DEFAULT_EPHEMERAL_RANGE, c.dual_stack, {}), Json::parse(c.expected))
            << c.name;
    }
}

TEST(ListeningPortsRules, EphemeralRangeBoundsAndMonitoredPorts) {
    std::vector<SocketRecord> s;
    // The ports sit on and just beside the bounds of the default range, with one in the middle.
    for (int port : {32767, 32768, 45000, 60999, 61000}) s.push_back(sock(AF_INET, SOCK_STREAM, "0.0.0.0", port, L));
    auto ports_of = [](const Json& j) {
        std::vector<int> out;
        for (const auto& e : j) out.push_back(e[0].get<int>());
        return out;
    };
    // 32768 and 60999 are gone as well as 45000, so both ends belong to the range.
    EXPECT_EQ(ports_of(listening_ports_from(s, host::DEFAULT_EPHEMERAL_RANGE, true, {})), (std::vector<int>{32767, 61000}));
    ListeningPortsOptions o;
    // 45000 lies in the range and is brought back. No socket has port 22, and monitoring it adds
    // no entry.
    o.monitored_ports = {45000, 22};
    EXPECT_EQ(ports_of(listening_ports_from(s, host::DEFAULT_EPHEMERAL_RANGE, true, o)),
              (std::vector<int>{32767, 45000, 61000}));
    // A narrower range hides less: of the five ports just 45000 lies between 40000 and 50000.
    EXPECT_EQ(ports_of(listening_ports_from(s, {40000, 50000}, true, {})), (std::vector<int>{32767, 32768, 60999, 61000}));
}

}  // namespace
}  // namespace qv
