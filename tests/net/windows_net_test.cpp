// needs: windows
// The Win32 halves of net/ (Winsock connect, the Windows DNS API, the
// certificate store of a PEM bundle), against real
// sockets and files under Windows or Wine. The other systems' halves have
// tests of their own.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/deadline.h"
#include "net/dns_resolver.h"
#include "net/system_resolver.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"
#include "net/trust_store.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace qv::net {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Address and port go in network byte order, hence htonl and htons; the fields not set here stay
// zero.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    return a;
}

// A duration counted in double does not convert implicitly to the clock's integer ticks, so the
// cast is needed; fractions below one tick are cut off.
Deadline in_seconds(double s) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

TEST(WindowsTcpConnect, ConnectsToAListenerAndIsRefusedByAClosedPort) {
    test::LoopbackServer server;
    sockaddr_in open = loopback(server.port());
    TcpConnectResult r = tcp_connect(reinterpret_cast<const sockaddr&>(open), sizeof open, in_seconds(5));
    ASSERT_TRUE(r.connected()) << r.error;
    EXPECT_EQ(r.error, 0);
    // Non-blocking, and not handed to child processes.
    char byte = 0;
    // The server has sent nothing, so a blocking socket would hang here, while a non-blocking one
    // returns at once with WSAEWOULDBLOCK. The error is read straight after, before another
    // Winsock call can replace it.
    EXPECT_EQ(::recv(r.fd, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(::WSAGetLastError(), WSAEWOULDBLOCK);
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(r.fd), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    ::closesocket(r.fd);

    sockaddr_in closed = loopback(test::closed_port());
    auto start = std::chrono::steady_clock::now();
    r = tcp_connect(reinterpret_cast<const sockaddr&>(closed), sizeof closed, in_seconds(5));
    EXPECT_FALSE(r.connected());
    EXPECT_EQ(r.fd, NO_SOCKET);
    // Errors are compared with errno constants, so tcp_connect has to translate Winsock's own
    // codes: ECONNREFUSED here, not WSAECONNREFUSED.
    EXPECT_EQ(r.error, ECONNREFUSED);
    // socket_failed separates a socket that could not be made from a connection that failed: false
    // for the refusal, true for the unknown address family below.
    EXPECT_FALSE(r.socket_failed);
    // Three seconds is less than the five of the deadline, so passing shows that the refusal ended
    // the attempt and not the time limit.
    EXPECT_LT(seconds_since(start), 3.0);

    // An address family Winsock has no sockets for.
    sockaddr bogus{};
    bogus.sa_family = 12345;
    r = tcp_connect(bogus, sizeof bogus, in_seconds(1));
    EXPECT_FALSE(r.connected());
    EXPECT_TRUE(r.socket_failed);
    EXPECT_NE(r.error, 0);

    // Work that must end tries nothing.
    exit_event.set();
    r = tcp_connect(reinterpret_cast<const sockaddr&>(open), sizeof open, in_seconds(5));
    // Cleared before the checks because the event is shared by the whole process; left set, it
    // would cancel the connects and look-ups of later tests.
    exit_event.clear();
    EXPECT_EQ(r.error, ECANCELED);
    EXPECT_FALSE(r.connected());
}

TEST(WindowsAddresses, SystemResolverAndAddressTexts) {
    std::string error;
    auto local = system_resolve("localhost", error);
    ASSERT_TRUE(local) << error;
    // Either loopback address will do, since the system decides which families localhost has and
    // in what order they come.
    EXPECT_TRUE(std::find(local->begin(), local->end(), "127.0.0.1") != local->end() ||
                std::find(local->begin(), local->end(), "::1") != local->end());
    auto literal = system_resolve("192.0.2.7", error);
    ASSERT_TRUE(literal) << error;
    EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});
    // Names under .invalid are reserved and never exist, so this look-up must fail on any network.
    EXPECT_FALSE(system_resolve("qv-no-such-host.invalid", error));
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // system's own error text after the colon is left open.
    EXPECT_EQ(error.rfind("Cannot resolve qv-no-such-host.invalid: ", 0), 0u) << error;

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr.s6_addr[15] = 1;
    EXPECT_EQ(address_text(reinterpret_cast<const sockaddr&>(six)), "::1");
    sockaddr_in four = loopback(80);
    // The port of 80 does not appear: address_text gives the address alone.
    EXPECT_EQ(address_text(reinterpret_cast<const sockaddr&>(four)), "127.0.0.1");
}

TEST(WindowsDnsResolver, FailuresGiveNullWithTheLogLineWithinTheTimeLimit) {
    qv::test::LogLines logs(LogLevel::info);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DnsResolver("qv-no-such-host.invalid").resolve("A", 2.0));
    // Half a second above the limit passed to resolve leaves room for scheduling.
    EXPECT_LT(seconds_since(start), 2.5);
    // An ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines().back().find("DNS error resolving qv-no-such-host.invalid A: "), std::string::npos)
        << logs.lines().back();

    // A name server that never answers (a documentation address): the time
    // limit ends the look-up, and the exit request ends it sooner.
    DnsResolver::set_servers("192.0.2.1");
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DnsResolver("example.com").resolve("A", 0.5));
    double took = seconds_since(start);
    EXPECT_LT(took, 1.0);
    // The stopper asks for the exit after 0.2 s. The look-up may take 10 s, so returning in under
    // 0.6 s can only come from the exit request or an early failure, not from the limit.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        request_exit();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DnsResolver("example.com").resolve("AAAA", 10.0));
    took = seconds_since(start);
    // Joined before the event is cleared: if the look-up returned early, request_exit could
    // otherwise run after the clear and leave the exit request standing for later tests.
    stopper.join();
    exit_event.clear();
    EXPECT_LT(took, 0.6);

    // Servers the Windows DNS API cannot ask.
    DnsResolver::set_servers("127.0.0.1:5353");
    // The server list is set on the class and not on an object, so it also reaches resolvers made
    // afterwards, in this test and in others.
    EXPECT_FALSE(DnsResolver("example.com").resolve("A", 1.0));
    EXPECT_NE(logs.lines().back().find("port 53 only"), std::string::npos) << logs.lines().back();
    DnsResolver::set_servers("");
    // An unsupported record type is a caller's mistake and throws, unlike a failed look-up, which
    // gives null.
    EXPECT_THROW(DnsResolver("example.com").resolve("MX"), std::invalid_argument);
}

TEST(WindowsDnsResolver, LocalhostIsAskedOfTheNameServersNotTheHostsFile) {
    // Whatever the name servers say of "localhost" (many answer 127.0.0.1,
    // some nothing), the answer comes within the limit, and addresses are
    // of the family asked for.
    auto start = std::chrono::steady_clock::now();
    auto a = DnsResolver("localhost").resolve("A", 3.0);
    EXPECT_LT(seconds_since(start), 3.5);
    // Null is accepted, as the name servers may know nothing of the name. The colon tells the
    // families apart: IPv6 text has at least two, IPv4 text has none.
    if (a) {
        for (const std::string& address : *a) EXPECT_EQ(address.find(':'), std::string::npos) << address;
    }
    auto aaaa = DnsResolver("localhost").resolve("AAAA", 3.0);
    if (aaaa) {
        for (const std::string& address : *aaaa) EXPECT_NE(address.find(':'), std::string::npos) << address;
    }
}

// A test CA and a second, unrelated CA (P-256, valid until 2126).
constexpr const char* TEST_CA = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATegAwIBAgIUezidnkl4vnJssu2JzTmeLLb/mtswCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKcXYgdGVzdCBDQTAgFw0yNjEyMTYxMzMwMTZaGA8yMTI2MTEy
MjEzMzAxNlowFTETMBEGA1UEAwwKcXYgdGVzdCBDQTBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABMytXQA0QRtxh5JZUuhE9t8MtyZhk7u131VCoAjR369QEraeaDVQ
LtptiED0WdZWWG19ke69dl3aXto3PcYpcxmjYzBhMB0GA1UdDgQWBBTaUsjK73a6
pn6Ghoc3bWDUIjBE6DAfBgNVHSMEGDAWgBTaUsjK73a6pn6Ghoc3bWDUIjBE6DAP
BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBBjAKBggqhkjOPQQDAgNIADBF
AiEA+MiYBd+xhCGmYMlce6L9YNP5cTrMMx+NppQZY0BjYykCIGAJA4Wwj96YZEpo
AbkTonoJVzSgZdYrOr1N0aBIcTT/
-----END CERTIFICATE-----
)";
// The store test tells this certificate from TEST_CA by its subject, "qv other CA" against "qv
// test CA".
constexpr const char* OTHER_CA = R"(-----BEGIN CERTIFICATE-----
MIIBgzCCASmgAwIBAgIUe7WZ2a3TJDhqp/I46bW9wuKbmsswCgYIKoZIzj0EAwIw
FjEUMBIGA1UEAwwLcXYgb3RoZXIgQ0EwIBcNMjYxMjE2MTMzMDE2WhgPMjEyNjEx
MjIxMzMwMTZaMBYxFDASBgNVBAMMC3F2IG90aGVyIENBMFkwEwYHKoZIzj0CAQYI
KoZIzj0DAQcDQgAEsoymsg/jZ5u0klkRScETYrlAMMShTGgwz0ivmZPfTsafYvZA
FfVP7Qa+FwRPLX9tqMT2DCP5K9nnHNcrCQ5M4aNTMFEwHQYDVR0OBBYEFPdnwPzm
vdSG2h1lX5NQjsXGBuXOMB8GA1UdIwQYMBaAFPdnwPzmvdSG2h1lX5NQjsXGBuXO
MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAInM9Zb40IoH6h95
jbimyRJ8FE0xQ8hXE+o3OtlsO3ptAiB3xy5sZi/BE0njdmLBlaIlqUzWQKEb96Hi
EG2YU/9Apg==
-----END CERTIFICATE-----
)";

// Binary mode keeps the line ends as given, and trunc replaces the former content. The stream
// closes on return, so the text is on file before the caller goes on.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The subject names of the certificates in a store.
std::vector<std::string> subjects(TrustAnchors anchors) {
    std::vector<std::string> out;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the context passed in and returns the next, with null at the end. Running
    // the loop to its end therefore leaves nothing to free; leaving it early would leak the
    // current context.
    while ((cert = ::CertEnumCertificatesInStore(static_cast<HCERTSTORE>(anchors), cert))) {
        char name[256] = {0};
        ::CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
        out.emplace_back(name);
    }
    std::sort(out.begin(), out.end());  // a store keeps no order
    return out;
}

TEST(WindowsTrustStore, ABundleBecomesAStoreThatIsReplacedWhenTheFileChanges) {
    qv::test::TempDir dir;
    const std::string bundle = dir.file("ca.pem");
    // The text before and between the certificates must be passed over, not make the load fail.
    write_file(bundle, std::string("comment before\n") + TEST_CA + "between\n" + OTHER_CA);
    // TrustStore takes its time from this clock, so the refresh period passes by advance() without
    // any waiting.
    qv::test::ManualClock clock;
    TrustStore trust(bundle, clock);
    TrustAnchors first = trust.acquire();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(subjects(first), (std::vector<std::string>{"qv other CA", "qv test CA"}));
    EXPECT_EQ(trust.loads(), 1);

    // Replaced: taken up at the first look after the refresh period.
    write_file(bundle, OTHER_CA);
    TrustAnchors early = trust.acquire();
    // The file already holds one certificate, but the clock has not moved, so acquire still hands
    // out the store with two.
    EXPECT_EQ(subjects(early).size(), 2u);
    clock.advance(TRUST_STORE_REFRESH_SECONDS + 1);
    TrustAnchors later = trust.acquire();
    EXPECT_EQ(subjects(later), std::vector<std::string>{"qv other CA"});
    EXPECT_EQ(trust.loads(), 2);
    // A reference taken before stays usable.
    EXPECT_EQ(subjects(first).size(), 2u);

    // Unreadable now: the last good store stays, one warning.
    qv::test::LogLines logs(LogLevel::warn);
    write_file(bundle, "no certificate here\n");
    clock.advance(TRUST_STORE_REFRESH_SECONDS + 1);
    TrustAnchors kept = trust.acquire();
    clock.advance(TRUST_STORE_REFRESH_SECONDS + 1);
    TrustAnchors again = trust.acquire();
    // Both failed refreshes hand out the store of the second load. The log has a single warning
    // for the two, so a file that stays broken does not repeat the line at every refresh.
    EXPECT_EQ(subjects(kept), std::vector<std::string>{"qv other CA"});
    EXPECT_EQ(subjects(again), std::vector<std::string>{"qv other CA"});
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("Cannot read the CA bundle"), std::string::npos) << logs.lines()[0];
    // Each non-null acquire gives a reference that the caller releases once, even when several
    // refer to the same store.
    for (TrustAnchors a : {first, early, later, kept, again}) release_trust_anchors(a);

    // Never readable: no store.
    TrustStore missing(dir.file("missing.pem"), clock);
    // With no earlier good store to fall back on, a failed load gives null, which callers have to
    // expect.
    EXPECT_EQ(missing.acquire(), nullptr);
}

}  // namespace
}  // namespace qv::net
