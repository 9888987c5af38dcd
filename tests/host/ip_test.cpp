// needs: linux dnsmasq openssl fork
// The public address: an HTTPS echo service of the test's own (a CA made for
// the test, servers on 127.0.0.1 and ::1) found through dnsmasq on loopback,
// which the agent's resolver queries; the answers it must refuse; the caches
// and the back-off schedule on a hand-set clock; the address checks.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ip.h"
#include "support/log_capture.h"
#include "support/http_server.h"
#include "upload/peers.h"
#include "support/manual_clock.h"
#include "support/shared_server.h"

namespace qv {
namespace {

using test::LogLines;

// Everything the tests talk to, started once for the program.
struct EchoPeers {
    // Members are destroyed in reverse order, so these directories outlast the servers and the
    // name server set up from them.
    test::TempDir dir, other_dir;
    // Both CAs certify echo.test, so a client given other_ca rejects the server over trust and not
    // over the name.
    test::TestCa ca, other_ca;
    // Must come before scoped_dns, which is built from its server list and has to be gone before
    // it.
    std::unique_ptr<test::Dnsmasq> dns;
    std::unique_ptr<test::ScopedDnsServers> scoped_dns;
    int port = 0;     // echo service on both 127.0.0.1 and ::1
    int v6_port = 0;  // echo service on ::1 only
    std::unique_ptr<test::HttpServer> echo4, echo6, echo6_only;

    // Guards reply, which a test replaces while the servers' script may be reading it.
    std::mutex mutex;
    test::Reply reply;

    // The reply set here serves all three servers and stays until the next call, so set it before
    // calling get_ip.
    void answer(test::Reply r) {
        std::lock_guard<std::mutex> lock(mutex);
        reply = std::move(r);
    }

    EchoPeers() {
        // other.test is missing from the certificate's names on purpose of one case: dnsmasq
        // resolves it to the same server, and the handshake then fails on the name.
        ca = test::make_test_ca(dir.path(), {"echo.test", "multi.test", "nov6.test"});
        other_ca = test::make_test_ca(other_dir.path(), {"echo.test"});
        dns = std::make_unique<test::Dnsmasq>(std::vector<std::string>{
            "address=/echo.test/127.0.0.1", "address=/echo.test/::1", "address=/other.test/127.0.0.1",
            "address=/nov6.test/127.0.0.1", "host-record=multi.test,127.0.0.2",
            "host-record=multi.test,127.0.0.1"});
        scoped_dns = std::make_unique<test::ScopedDnsServers>(dns->servers());
        auto script = [this](const test::RecordedRequest&, int) {
            std::lock_guard<std::mutex> lock(mutex);
            // Returns a copy, so one answer() covers any number of requests.
            return reply;
        };
        // Both servers share one port, so the same EchoService reaches either of them and the
        // family asked for decides which.
        port = test::free_port();
        echo4 = std::make_unique<test::HttpServer>(test::HttpServerOptions{"127.0.0.1", port, ca.server_pem, ca.server_key}, script);
        echo6 = std::make_unique<test::HttpServer>(test::HttpServerOptions{"::1", port, ca.server_pem, ca.server_key}, script);
        v6_port = test::free_port();
        echo6_only =
            std::make_unique<test::HttpServer>(test::HttpServerOptions{"::1", v6_port, ca.server_pem, ca.server_key}, script);
    }

    // Returns a fresh value, so a test may change the host, port or CA of its copy without
    // affecting other tests.
    EchoService service(const std::string& host = "echo.test") const {
        EchoService s;
        s.host = host;
        s.port = port;
        s.ca_bundle_path = ca.ca_pem;
        s.timeout = 2;
        s.dns_timeout = 2;
        return s;
    }
    // Summed over all three servers, so an unchanged total shows that no request went out in
    // either family.
    std::size_t requests() const { return echo4->count() + echo6->count() + echo6_only->count(); }
};

test::SharedServer<EchoPeers> echo_peers("echo service peers", [] { return std::make_unique<EchoPeers>(); });
// Does not own the peers. SetUp sets it before each test, and it is null when they could not be
// started.
EchoPeers* peers = nullptr;

class PublicAddress : public ::testing::Test {
protected:
    void SetUp() override {
        peers = echo_peers.get();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the bodies can
        // use peers without a null check.
        if (!peers) GTEST_SKIP() << echo_peers.skip_reason();
        // The peers outlive a single test, so this replaces whatever reply the previous one left,
        // such as a 503.
        peers->answer(test::Reply::text("93.184.216.34\n", 200));
    }

    // GoogleTest builds a new fixture object for each test, so neither cached addresses nor
    // failure counts carry over, and the clock starts at 5000 again.
    IpCache cache;
    test::ManualClock clock{5000};
};

TEST_F(PublicAddress, BothFamiliesThroughOurResolverAndTheCache) {
    struct Case {
        bool ipv6;
        std::string body, expected, peer;
    };
    // The bodies carry white space around the address, a newline in one and a leading space with
    // CR LF in the other, which must be gone from the result.
    const Case cases[] = {
        {false, "93.184.216.34\n", "93.184.216.34", "127.0.0.1"},
        {true, " 2606:2800:220:1:248:1893:25c8:1946\r\n", "2606:2800:220:1:248:1893:25c8:1946", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // An IpCache holds a single address, so the IPv6 case needs its own or it would be handed
        // the IPv4 result.
        IpCache fresh;
        peers->answer(test::Reply::text(c.body, 200));
        test::HttpServer& server = c.ipv6 ? *peers->echo6 : *peers->echo4;
        // The servers keep counting across tests, so the checks compare with a starting figure
        // instead of a fixed number.
        std::size_t before = server.count();
        {
            LogLines logs;
            EXPECT_EQ(get_ip(c.ipv6, fresh, peers->service(), clock), c.expected);
            // The same reason phrase is expected with 503 in RefusedAnswers, so the log has to
            // show the phrase as received, not one derived from the status code.
            EXPECT_TRUE(logs.contains("Status: 200, Reason: Whatever")) << ::testing::PrintToString(logs.lines());
            EXPECT_EQ(logs.count("[ERROR]"), 0u) << ::testing::PrintToString(logs.lines());
        }
        // An ASSERT, because back() on an empty request list would be undefined.
        ASSERT_EQ(server.count(), before + 1);
        const auto request = server.requests().back();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/");
        // The Host header carries the port because it is not the HTTPS default, while SNI holds
        // the bare name.
        EXPECT_EQ(request.header("Host"), "echo.test:" + std::to_string(peers->port));
        EXPECT_EQ(request.sni, "echo.test");
        // The client address shows the family really used, which the returned text alone could not
        // prove.
        EXPECT_EQ(request.peer, c.peer);
        EXPECT_EQ(fresh.failures, 0);

        // Reused for 60 s without asking, asked again after that.
        std::size_t all = peers->requests();
        // The hand-set clock reaches the edge exactly: at 59.9 s the address is reused, and 0.1 s
        // later, at an age of 60 s, it is asked for again.
        clock.advance(59.9);
        EXPECT_EQ(get_ip(c.ipv6, fresh, peers->service(), clock), c.expected);
        EXPECT_EQ(peers->requests(), all);
        clock.advance(0.1);
        EXPECT_EQ(get_ip(c.ipv6, fresh, peers->service(), clock), c.expected);
        EXPECT_EQ(peers->requests(), all + 1);
    }
}

TEST_F(PublicAddress, RefusedAnswers) {
    struct Case {
        const char* name;
        bool ipv6;
        test::Reply reply;
        std::string line;
    };
    // Refused bodies are logged in quotes with control characters escaped. The 1000 and 100000
    // byte bodies are both reported as 256 bytes, so the figure is what was kept of the body, not
    // what was sent. In the non-UTF-8 case the literal is split because a hex escape takes every
    // hex digit that follows: unsplit, the 1 would join \xfe. The body is 2 + 7 = 9 bytes.
    const std::vector<Case> cases = {
        {"private", false, test::Reply::text("10.0.0.5\n", 200), "echo.test returned non-IPv4 body: '10.0.0.5\\n'"},
        {"shared address space", false, test::Reply::text("100.64.1.1", 200), "echo.test returned non-IPv4 body: '100.64.1.1'"},
        {"IPv4 for IPv6", true, test::Reply::text("93.184.216.34", 200), "echo.test returned non-IPv6 body: '93.184.216.34'"},
        {"IPv6 for IPv4", false, test::Reply::text("2606:2800::1", 200), "echo.test returned non-IPv4 body: '2606:2800::1'"},
        {"IPv4-mapped", true, test::Reply::text("::ffff:93.184.216.34", 200),
         "echo.test returned non-IPv6 body: '::ffff:93.184.216.34'"},
        {"two addresses", false, test::Reply::text("93.184.216.34 8.8.8.8", 200), "returned non-IPv4 body: "},
        {"control characters", false, test::Reply::text("<\x1b[31m>", 200), "returned non-IPv4 body: '<\\x1b[31m>'"},
        {"65 bytes", false, test::Reply::text(std::string(65, '1'), 200), "echo.test returned oversized body (65 bytes)"},
        {"1000 bytes", false, test::Reply::text(std::string(1000, '1'), 200), "echo.test returned oversized body (256 bytes)"},
        {"beyond the reply limit", false, test::Reply::text(std::string(100000, '1'), 200),
         "echo.test returned oversized body (256 bytes)"},
        {"non-UTF-8", false, test::Reply::text("\xff\xfe" "1.2.3.4", 200), "echo.test returned non-UTF-8 body (9 bytes)"},
        {"empty", false, test::Reply::text("", 200), "echo.test returned non-IPv4 body: ''"},
        {"status 503", false, test::Reply::text("busy", 503), "echo.test returned HTTP 503 Whatever"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IpCache fresh;
        fresh.ip = "198.51.99.1";  // a failure forgets an address found before
        // At 61 s the address is past its 60 s of reuse, so get_ip has to ask. With a younger
        // timestamp it would return the old address and the refused reply would not be seen.
        fresh.timestamp = clock.boottime() - 61;
        peers->answer(c.reply);
        LogLines logs;
        EXPECT_TRUE(get_ip(c.ipv6, fresh, peers->service(), clock).is_null());
        // One error line per refused answer, so a refusal must not also be reported as an
        // unexpected error.
        EXPECT_EQ(logs.count("[ERROR]"), 1u) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(fresh.failures, 1);
        EXPECT_FALSE(fresh.ip.has_value());
        // The time of the failure is stored as well, since the pause before the next attempt is
        // measured from it.
        EXPECT_EQ(fresh.timestamp, clock.boottime());
    }
}

TEST_F(PublicAddress, ConnectionFailures) {
    struct Case {
        const char* name;
        bool ipv6;
        std::string host;
        int port;  // 0: the echo service's
        std::string ca;  // empty: the test CA
        std::vector<std::string> lines;
    };
    // A port that was free a moment ago and that no server here is started on, so connections to
    // it are refused.
    const int closed = test::free_port();
    // A failed certificate check is logged like a refused connection, against the address that was
    // tried. Name lookup failures come before any address is known, so they have the summary line
    // alone, naming the record type that was missing.
    const std::vector<Case> cases = {
        {"nobody listens (IPv6)", true, "echo.test", closed, "",
         {"Could not connect to ::1: ",
          "Unexpected error occurred: Could not connect to echo.test on port " + std::to_string(closed) + " with family IPv6"}},
        {"IPv4 refused, IPv6 served", false, "echo.test", peers ? peers->v6_port : 0, "",
         {"Could not connect to 127.0.0.1: ", "with family IPv4"}},
        {"no AAAA record", true, "nov6.test", 0, "",
         {"Unexpected error occurred: DNS resolution failed for nov6.test: No DNS records found for nov6.test (AAAA)"}},
        {"unknown name", false, "nowhere.test", 0, "",
         {"Unexpected error occurred: DNS resolution failed for nowhere.test: No DNS records found for nowhere.test (A)"}},
        {"certificate of another CA", false, "echo.test", 0, "other", {"Could not connect to 127.0.0.1: "}},
        {"certificate for another name", false, "other.test", 0, "", {"Could not connect to 127.0.0.1: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EchoService service = peers->service(c.host);
        if (c.port) service.port = c.port;
        if (c.ca == "other") service.ca_bundle_path = peers->other_ca.ca_pem;
        IpCache fresh;
        LogLines logs;
        EXPECT_TRUE(get_ip(c.ipv6, fresh, service, clock).is_null());
        for (const auto& line : c.lines) EXPECT_TRUE(logs.contains(line)) << line << ::testing::PrintToString(logs.lines());
        // The summary comes once per call, however many addresses were tried before it.
        EXPECT_EQ(logs.count("Unexpected error occurred: "), 1u);
        EXPECT_EQ(fresh.failures, 1);
    }

    // The IPv6-only service still answers over IPv6.
    EchoService v6_only = peers->service();
    v6_only.port = peers->v6_port;
    peers->answer(test::Reply::text("2606:2800::1", 200));
    // Shows that the IPv4 refusal on this port came from the family asked for and not from a dead
    // server. The fixture's cache was not used in the loop, so no back-off stands in the way.
    EXPECT_EQ(get_ip(true, cache, v6_only, clock), "2606:2800::1");
}

TEST_F(PublicAddress, EveryAddressOfTheAnswerIsTried) {
    // Both addresses of multi.test are IPv4, so echo4 alone can receive the request.
    std::size_t before = peers->echo4->count();
    LogLines logs;
    EXPECT_EQ(get_ip(false, cache, peers->service("multi.test"), clock), "93.184.216.34");
    EXPECT_EQ(peers->echo4->count(), before + 1);
    // 127.0.0.2 refuses; whichever order the name server gave, at most that
    // address failed first.
    EXPECT_LE(logs.count("Could not connect to 127.0.0.2: "), 1u);
    EXPECT_EQ(logs.count("Unexpected error occurred"), 0u);

    // Where none connects, each address has its line, then the summary.
    EchoService closed = peers->service("multi.test");
    closed.port = test::free_port();
    IpCache fresh;
    LogLines failing;
    EXPECT_TRUE(get_ip(false, fresh, closed, clock).is_null());
    EXPECT_EQ(failing.count("Could not connect to 127.0.0.2: "), 1u) << ::testing::PrintToString(failing.lines());
    EXPECT_EQ(failing.count("Could not connect to 127.0.0.1: "), 1u);
    EXPECT_EQ(failing.count("Unexpected error occurred: Could not connect to multi.test on port " +
                            std::to_string(closed.port) + " with family IPv4"),
              1u);
}

TEST_F(PublicAddress, BackOffScheduleAndRecovery) {
    peers->answer(test::Reply::text("unavailable", 503));
    const EchoService service = peers->service();
    std::size_t asked = peers->requests();
    // Moves the clock, calls get_ip and checks whether a request arrived since the previous step.
    // The result is null either way, so the request count is what tells a new failure from a call
    // held back by the pause.
    auto step = [&](double seconds, bool expect_request) {
        clock.advance(seconds);
        EXPECT_TRUE(get_ip(false, cache, service, clock).is_null());
        std::size_t now = peers->requests();
        EXPECT_EQ(now, asked + (expect_request ? 1 : 0)) << "after " << seconds << " s, failures " << cache.failures;
        asked = now;
    };
    step(0, true);       // 1st failure: no pause
    step(1, true);       // 2nd: 60 s from now
    step(59, false);
    // 59 s and 1 s add up to the 60 s pause, which works because a held-back call leaves the
    // timestamp alone. If it renewed the timestamp, frequent callers would never ask again.
    step(1, true);       // 3rd: 120 s
    step(119.5, false);
    step(0.5, true);     // 4th: 240 s
    step(240, true);     // 5th: 300 s
    step(299, false);
    step(1, true);       // 6th: still 300 s
    // Ten steps made six requests, and the held-back calls are not counted as failures.
    EXPECT_EQ(cache.failures, 6);
    step(299.9, false);

    peers->answer(test::Reply::text("93.184.216.34", 200));
    clock.advance(0.1);
    EXPECT_EQ(get_ip(false, cache, service, clock), "93.184.216.34");
    // Success clears the count, so a later failure starts the schedule from its beginning.
    EXPECT_EQ(cache.failures, 0);
}

TEST_F(PublicAddress, UnexpectedErrorsGoToStandardError) {
    // The slash makes this no valid host name. get_ip must turn the resulting error into a null
    // result and a counted failure instead of letting it escape.
    EchoService bad = peers->service("echo.test/evil");
    LogLines logs;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(get_ip(false, cache, bad, clock).is_null());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logs.contains("Unexpected error occurred: ")) << ::testing::PrintToString(logs.lines());
    EXPECT_NE(err.find("get_ip"), std::string::npos) << err;
    EXPECT_EQ(cache.failures, 1);
}

TEST(PublicAddressRules, NegativeBackoff) {
    // The pause doubles from 60 s at the second failure. The fifth would give 480 s and is held at
    // 300. The count of 1000 checks that the doubling does not overflow on the way to the cap.
    const std::pair<int, double> table[] = {{0, 0}, {1, 0}, {2, 60}, {3, 120}, {4, 240}, {5, 300}, {6, 300}, {1000, 300}};
    for (auto [failures, pause] : table) EXPECT_EQ(host::detail::negative_backoff(failures), pause) << failures;
}

TEST(PublicAddressRules, Validation) {
    struct Case {
        const char* body;
        bool ipv6;
        const char* accepted;  // null: refused
    };
    const Case cases[] = {
        {"93.184.216.34", false, "93.184.216.34"},
        {"\t93.184.216.34 \n", false, "93.184.216.34"},
        {"", false, nullptr},
        {" \n", false, nullptr},
        {"093.184.216.34", false, nullptr},   // leading zero
        {"93.184.216", false, nullptr},
        {"93.184.216.34.1", false, nullptr},
        {"93.184.216.256", false, nullptr},
        {"1.2.3.4x", false, nullptr},
        {"10.1.2.3", false, nullptr},
        {"172.16.0.1", false, nullptr},
        {"172.32.0.1", false, "172.32.0.1"},
        {"192.168.1.1", false, nullptr},
        {"127.0.0.1", false, nullptr},
        {"169.254.1.1", false, nullptr},
        {"100.64.0.1", false, nullptr},
        {"100.128.0.1", false, "100.128.0.1"},
        {"0.1.2.3", false, nullptr},
        {"192.0.0.8", false, nullptr},
        {"192.0.0.9", false, "192.0.0.9"},        // globally reachable anycast
        {"192.0.2.1", false, nullptr},
        {"198.18.0.1", false, nullptr},
        {"198.51.100.7", false, nullptr},
        {"203.0.113.7", false, nullptr},
        {"224.0.0.1", false, nullptr},
        {"240.0.0.1", false, nullptr},
        {"255.255.255.255", false, nullptr},
        {"2606:2800:220:1:248:1893:25c8:1946", true, "2606:2800:220:1:248:1893:25c8:1946"},
        {"2606:2800:0220:0001::1", true, "2606:2800:0220:0001::1"},  // kept as received
        {"2001:4860:4860::8888", true, "2001:4860:4860::8888"},
        {"::1", true, nullptr},
        {"::", true, nullptr},
        {"::ffff:93.184.216.34", true, nullptr},
        {"64:ff9b:1::1", true, nullptr},
        {"100::1", true, nullptr},
        {"2001:db8::1", true, nullptr},
        {"3fff::1", true, nullptr},
        {"2001:2::1", true, nullptr},             // benchmarking
        {"2001:1::1", true, "2001:1::1"},         // globally reachable anycast
        {"2001:20::1", true, "2001:20::1"},       // ORCHIDv2
        {"fd00::1", true, nullptr},
        {"fe80::1", true, nullptr},
        {"fe80::1%eth0", true, nullptr},
        {"ff02::1", true, nullptr},
        {"2606:2800::1", false, nullptr},         // wrong family
        {"93.184.216.34", true, nullptr},         // wrong family
        {"2606:2800::g", true, nullptr},
    };
    for (const auto& c : cases) {
        // The result is a JSON string when accepted and JSON null when refused, so a refusal
        // raises no exception.
        Json got = host::detail::validate_ip(c.body, c.ipv6);
        if (c.accepted) {
            EXPECT_EQ(got, c.accepted) << c.body;
        } else {
            EXPECT_TRUE(got.is_null()) << c.body << " gave " << got.dump();
        }
    }
    EXPECT_TRUE(host::detail::validate_ip(std::string(60, ' ') + "8.8.8.8", false).is_null());  // 67 bytes
}

}  // namespace
}  // namespace qv
