// needs: linux dnsmasq openssl fork
// The synchronizer over HTTPS: its own DNS look-up (dnsmasq on loopback),
// A before AAAA, certificate and name verification against the CA bundle,
// and a real API server (quorvanta-dev-api) that misbehaves on request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/log_capture.h"
#include "support/shared_server.h"
#include "support/http_server.h"
#include "upload/peers.h"
#include "upload/synchronizer.h"

namespace qv {
namespace {

using test::HttpServer;
using test::DevApi;
using test::DevApiOptions;
using test::Dnsmasq;
using test::LogLines;
using test::Reply;
using test::ScopedDnsServers;
using test::TempDir;

// Stands in for the settings an API server hands out, replacing the slow initial ones (3 attempts,
// 5 s apart). `retry` counts attempts in total, so 2 means one failure and one more try. `timeout`
// is in seconds.
Json quick_config(Json retry, Json interval, double timeout = 2) {
    return {{"enabled", true},
            {"interval", 60},
            {"request_options", {{"timeout", timeout}, {"retry", retry}, {"retry_interval", interval}}}};
}

// Index of the first log line holding `text`, or -1.
int line_of(const LogLines& logs, const std::string& text) {
    // Lines are searched in logged order and matched by substring, so the returned indexes can be
    // compared to prove which event came first. Check the earliest index against 0 as well: with a
    // missing line at -1, a later "greater than" check would still pass.
    auto lines = logs.lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// api.test at 127.0.0.1 and ::1, for the whole program.
test::SharedServer<Dnsmasq> dnsmasq("dnsmasq", [] { return std::make_unique<Dnsmasq>(); });

// Each test gets a fresh CA, token file and queue, while the dnsmasq instance is shared. Tests
// build a synchronizer with make() and drive it directly from the test body.
class SynchronizerTls : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so the body does not run. TearDown still does, with
        // `servers_` null, where reset() does nothing.
        if (!dnsmasq.get()) GTEST_SKIP() << dnsmasq.skip_reason();
        ca_ = test::make_test_ca(certs_.path(), {"api.test"});
        servers_ = std::make_unique<ScopedDnsServers>(dnsmasq->servers());
        // The file starts with the same token that make() passes to the constructor, so a later
        // difference shows that the synchronizer rewrote it.
        token_path_ = dir_.write("TOKEN", "tok0");
    }
    void TearDown() override { servers_.reset(); }

    // An empty `bundle` selects the fixture's own CA, under which the server certificate for
    // api.test verifies. Pass a path to test other trust settings.
    std::unique_ptr<Synchronizer> make(int port, const std::string& host = "api.test", std::string bundle = "") {
        SynchronizerOptions o;
        o.api_url = host + ":" + std::to_string(port);
        o.token_path = token_path_;
        o.min_backoff = 0;  // the schedules under test are shorter than the floor
        o.ca_bundle_path = bundle.empty() ? ca_.ca_pem : bundle;
        return std::make_unique<Synchronizer>("tok0", queue_, std::make_shared<StaticData>(Json{{"version", "1.8.1"}}), o);
    }

    // Runs one /packages request with the initial settings (3 attempts, 5 s
    // apart) until its first failure, then stops it.
    static void first_attempt_then_stop(Synchronizer& s, const LogLines& logs) {
        // send_packages blocks through its retries, so it runs on its own thread while this one
        // watches the log. `logs` must be new for each call, or an earlier retry line would end
        // the wait too soon.
        auto result = std::async(std::launch::async, [&] { return s.send_packages({{"p", 1}}); });
        // Polls for at most 1500 × 10 ms = 15 s. Running out is not a failure here; stop() is
        // called either way, so the request thread can finish.
        for (int i = 0; i < 1500 && !logs.contains("Retrying in 5 seconds"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.stop();
        // The 2 s limit is shorter than the 5 s retry pause, so this passes only if stop()
        // interrupts the pause instead of letting it run out. A failed ASSERT leaves only this
        // helper, not the calling test.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_TRUE(result.get().is_null());
    }

    TempDir dir_, certs_;
    test::TestCa ca_;
    std::unique_ptr<ScopedDnsServers> servers_;
    std::string token_path_;
    SynchronizationQueue queue_;
};

TEST_F(SynchronizerTls, TalksToTheRealApiOverIpv4WithItsOwnLookUp) {
    LogLines logs;
    DevApiOptions o;
    o.tls_cert = ca_.server_pem;
    o.tls_key = ca_.server_key;
    o.token = "tok0";
    o.host_token = "per-host-7";
    o.config = quick_config(2, 0.05);
    DevApi api(o);
    auto sync = make(api.port());

    EXPECT_EQ(*sync->get_config(), quick_config(2, 0.05));
    // The host token from the server replaces "tok0" both in memory and in the token file.
    EXPECT_EQ(sync->token(), "per-host-7");
    EXPECT_EQ(test::read_text(token_path_), "per-host-7");
    Json reply = sync->send_packages({{"distro", "debian"}, {"packages_hash", "h1"}, {"packages", Json::array()}});
    EXPECT_EQ(reply, (Json{{"status", "ok"}, {"packages_hash", "h1"}}));

    auto records = api.records();
    ASSERT_EQ(records.size(), 2u);
    // A JSON array compares element by element, so this fixes the order of the headers as well as
    // their names.
    const Json headers = Json::array({"Host", "Content-Type", "Content-Encoding", "Content-Length", "Authorization"});
    for (const auto& r : records) {
        EXPECT_EQ(r["headers"], headers);
        EXPECT_EQ(r["host"], "api.test");  // the port is not part of it over HTTPS
        EXPECT_EQ(r["status"], 200);
    }
    // The first request can only use the configured token; the second already carries the host
    // token learned from the first reply.
    EXPECT_EQ(records[0]["credential"], "token");
    EXPECT_EQ(records[0]["body"], (Json{{"get_config", true}, {"version", "1.8.1"}}));
    EXPECT_EQ(records[1]["credential"], "host_token");
    EXPECT_EQ(records[1]["endpoint"], "/packages");

    int trying = line_of(logs, "Trying A (127.0.0.1) for api.test");
    int connected = line_of(logs, "Connected via A (127.0.0.1)");
    EXPECT_GE(trying, 0);
    EXPECT_GT(connected, trying);
    EXPECT_EQ(line_of(logs, "Trying AAAA"), -1);
}

TEST_F(SynchronizerTls, RefusingIpv4FallsBackToIpv6) {
    LogLines logs;
    int port = test::free_port();  // free on 127.0.0.1 too: IPv4 connections are refused
    // Listens on ::1 only, which leaves the same port closed on 127.0.0.1.
    HttpServer peer({"::1", port, ca_.server_pem, ca_.server_key});
    auto sync = make(port);
    sync->send_metrics({{"s", 1}});
    ASSERT_EQ(peer.count(), 1u);
    auto r = peer.requests()[0];
    EXPECT_EQ(r.sni, "api.test");
    EXPECT_EQ(r.header("Host"), "api.test");
    EXPECT_EQ(r.peer, "::1");

    int a = line_of(logs, "Trying A (127.0.0.1) for api.test");
    int a_failed = line_of(logs, "Failed to connect via A: ");
    int aaaa = line_of(logs, "Trying AAAA (::1) for api.test");
    int connected = line_of(logs, "Connected via AAAA (::1)");
    EXPECT_GE(a, 0);
    EXPECT_GT(a_failed, a);
    EXPECT_GT(aaaa, a_failed);
    EXPECT_GT(connected, aaaa);
    // Falling back to the other family happens within one attempt, so it neither counts as an
    // error nor uses up a retry.
    EXPECT_FALSE(logs.contains("Synchronizer Error"));
}

TEST_F(SynchronizerTls, OnlyTheFirstAddressOfAFamilyIsTried) {
    // api.test has two A records; dnsmasq answers them in the order given.
    // Whatever the order, only one IPv4 address is tried before IPv6.
    servers_.reset();
    Dnsmasq two_a({"address=/api.test/127.0.0.9", "address=/api.test/127.0.0.1", "address=/api.test/::1"});
    servers_ = std::make_unique<ScopedDnsServers>(two_a.servers());
    LogLines logs;
    int port = test::free_port();
    // Nothing listens on either IPv4 address, so the first one tried fails whichever it is. Trying
    // the second would raise the counts below to 2.
    HttpServer peer({"::1", port, ca_.server_pem, ca_.server_key});
    auto sync = make(port);
    sync->send_metrics({{"s", 1}});
    EXPECT_EQ(peer.count(), 1u);
    // The opening bracket keeps "Trying AAAA (" out of this count.
    EXPECT_EQ(logs.count("Trying A ("), 1u);
    EXPECT_EQ(logs.count("Failed to connect via A: "), 1u);
    EXPECT_TRUE(logs.contains("Connected via AAAA (::1)"));
}

TEST_F(SynchronizerTls, UntrustedCertificatesNeverCarryARequest) {
    TempDir other_dir, foreign_dir;
    auto other_name = test::make_test_ca(other_dir.path(), {"other.test"});  // trusted CA, wrong name
    auto foreign = test::make_test_ca(foreign_dir.path(), {"api.test"});     // right name, unknown CA
    struct Case {
        const char* name;
        std::string cert, key, bundle;
    };
    // The first two cases break one check each, name or issuer. In the third the certificate is
    // good, but the system store does not know the test CA.
    const Case cases[] = {
        {"certificate for another name", other_name.server_pem, other_name.server_key, other_name.ca_pem},
        {"certificate from an unknown CA", foreign.server_pem, foreign.server_key, ca_.ca_pem},
        {"no bundle file: system store", ca_.server_pem, ca_.server_key, certs_.file("missing.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        int port = test::free_port();
        // Both families present the same bad certificate, so the fallback to IPv6 must be refused
        // too.
        HttpServer v4({"127.0.0.1", port, c.cert, c.key});
        HttpServer v6({"::1", port, c.cert, c.key});
        auto sync = make(port, "api.test", c.bundle);
        first_attempt_then_stop(*sync, logs);
        EXPECT_EQ(v4.count() + v6.count(), 0u);  // no request was sent over either handshake
        // With no requests seen, these show that the peers were reached and the connection was
        // dropped before any data was sent.
        EXPECT_GE(v4.connections(), 1);
        EXPECT_GE(v6.connections(), 1);
        // The prefix matches both families: one A and one AAAA failure make 2, a single attempt.
        EXPECT_EQ(logs.count("Failed to connect via "), 2u);
        EXPECT_TRUE(logs.contains("Could not connect to API host: api.test (tried IPv4 and IPv6)"));
        EXPECT_TRUE(logs.contains(
            "Synchronizer Error: Failed to establish connection (DNS resolution or connection setup failed)"));
    }
}

TEST_F(SynchronizerTls, NameWithoutRecordsFailsWithoutConnecting) {
    LogLines logs;
    auto sync = make(443, "missing.test");
    first_attempt_then_stop(*sync, logs);
    EXPECT_TRUE(logs.contains("DNS error resolving missing.test A: "));
    EXPECT_TRUE(logs.contains("DNS error resolving missing.test AAAA: "));
    // The match is case-sensitive, so the "Retrying in 5 seconds" line does not trip it.
    EXPECT_FALSE(logs.contains("Trying "));
    EXPECT_TRUE(logs.contains("Could not connect to API host: missing.test (tried IPv4 and IPv6)"));
}

// A fault on the first attempt of a request, then a good answer: the
// attempt fails with a readable reason and the retry succeeds.
TEST_F(SynchronizerTls, FaultyAnswersAreRetried) {
    struct Case {
        std::string fault;
        std::string error;
    };
    // For "reset" and "close" only the prefix is checked, leaving the reason open. "slow:3"
    // outlasts the 1 s timeout set in `base`.
    const Case cases[] = {
        {"401", "Synchronizer Error: HTTP 401: Unauthorized"},
        {"500", "Synchronizer Error: HTTP 500: Internal Server Error"},
        {"not-json", "Synchronizer Error: Invalid JSON in reply"},
        {"slow:3", "Synchronizer Error: Timed out: no data for 1 s"},
        {"reset", "Synchronizer Error: "},
        {"close", "Synchronizer Error: "},
    };
    DevApiOptions base;
    base.tls_cert = ca_.server_pem;
    base.tls_key = ca_.server_key;
    base.token = "tok0";
    base.config = quick_config(2, 0.05, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        LogLines logs;
        int port;
        std::unique_ptr<Synchronizer> sync;
        {
            // Without this first fetch the retry would wait the initial 5 s. The block ends before
            // the faulty server starts, because that one must bind the same port the synchronizer
            // already points to.
            DevApi good(base);  // hands out the quick settings first
            port = good.port();
            sync = make(port);
            sync->get_config();
        }
        DevApiOptions o = base;
        o.port = port;
        o.fault = c.fault;
        // One fault against two attempts: the first request fails and the retry is answered
        // normally.
        o.fault_count = 1;
        DevApi api(o);
        sync->send_metrics({{"s", 1}});
        EXPECT_TRUE(logs.contains(c.error));
        EXPECT_EQ(logs.count("Synchronizer Error: "), 1u);
        EXPECT_TRUE(logs.contains("Retrying in 0.05 seconds"));
        // A slow answer is recorded when the server has finished it, after the retry.
        auto records = api.records();
        // Waits up to 5 s more. With "slow:3" the client gives up after 1 s and retries 0.05 s
        // later, while the first answer takes about 3 s to finish.
        for (int i = 0; i < 500 && records.size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            records = api.records();
        }
        ASSERT_EQ(records.size(), 2u);
        // The slow case can record the retry first, so the faulted record is found by its "fault"
        // key and `1 - faulted` is the other of the two.
        int faulted = records[0].contains("fault") ? 0 : 1;
        EXPECT_EQ(records[faulted]["fault"], c.fault);
        EXPECT_EQ(records[1 - faulted]["status"], 200);
        EXPECT_FALSE(records[1 - faulted].contains("fault"));
        // The retry must carry the same body as the failed attempt, so no metrics are lost.
        EXPECT_EQ(records[1 - faulted]["body"], (Json{{"s", 1}}));
    }
}

}  // namespace
}  // namespace qv
