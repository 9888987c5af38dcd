// needs: linux caddy openssl fork
#include "services/caddy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/options.h"
#include "net/http_client.h"
#include "support/json_keys.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include "support/http_server.h"
#include "service_peers.h"

namespace qv::services {
namespace {

using test::keys_of;
using test::LogLines;

// Stand-ins on POSIX sockets (support/http_server.h) and peers started with
// fork; on Windows the collector runs against a loopback server
// (windows_services_test.cpp).

// An admin API of the test's own, for the presence rules.
class FakeAdmin : public ::testing::Test {
protected:
    void SetUp() override {
        server_.set("/config/", 200, R"({"apps":{"http":{"servers":{"srv0":{}}}}})");
        server_.set("/reverse_proxy/upstreams", 200, R"([{"address":"10.0.0.1:80","num_requests":2,"fails":1}])");
        server_.set("/pki/ca/local", 200,
                    R"({"id":"local","root_common_name":"Root R","intermediate_common_name":"Inter I"})");
    }
    Json collect() { return caddy_metrics({server_.url()}); }
    test::HttpServer server_;
};

TEST_F(FakeAdmin, FullRecordInKeyOrder) {
    Json r = collect();
    EXPECT_EQ(r.dump(),
              R"({"config_loaded":true,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
              R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":true,)"
              R"("pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
              R"("http_servers_count":1,"tls_automation_policies":0})");
    EXPECT_EQ(server_.paths(), (std::vector<std::string>{"/config/", "/reverse_proxy/upstreams", "/pki/ca/local"}));
}

TEST_F(FakeAdmin, PresenceRules) {
    struct Case {
        const char* what;
        const char* path;
        int status;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"no configuration loaded", "/config/", 200, "null",
         R"({"config_loaded":false,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
         R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":true,)"
         R"("pki_root_cn":"Root R","pki_intermediate_cn":"Inter I"})"},
        {"empty configuration body", "/config/", 200, "",
         R"({"config_loaded":true,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
         R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":true,)"
         R"("pki_root_cn":"Root R","pki_intermediate_cn":"Inter I"})"},
        {"no reverse proxy", "/reverse_proxy/upstreams", 200, "[]",
         R"({"config_loaded":true,"upstreams":[],"upstreams_total":0,"upstreams_healthy":0,"upstreams_unhealthy":0,)"
         R"("pki_enabled":true,"pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
         R"("http_servers_count":1,"tls_automation_policies":0})"},
        {"upstreams null", "/reverse_proxy/upstreams", 200, "null",
         R"({"config_loaded":true,"upstreams":[],"upstreams_total":0,"upstreams_healthy":0,"upstreams_unhealthy":0,)"
         R"("pki_enabled":true,"pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
         R"("http_servers_count":1,"tls_automation_policies":0})"},
        {"upstreams 404", "/reverse_proxy/upstreams", 404, "{}",
         R"({"config_loaded":true,"pki_enabled":true,"pki_root_cn":"Root R","pki_intermediate_cn":"Inter I",)"
         R"("apps_configured":["http"],"http_servers_count":1,"tls_automation_policies":0})"},
        {"upstreams not JSON", "/reverse_proxy/upstreams", 200, "oops",
         R"({"config_loaded":true,"upstreams_total":0,"upstreams_healthy":0,"upstreams_unhealthy":0,)"
         R"("pki_enabled":true,"pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
         R"("http_servers_count":1,"tls_automation_policies":0})"},
        // Elements read before a failure part-way stay.
        {"bad upstream part-way", "/reverse_proxy/upstreams", 200, R"([{"address":"a"},5])",
         R"({"config_loaded":true,"upstreams":[{"address":"a","num_requests":0,"fails":0,"healthy":true}],)"
         R"("upstreams_total":0,"upstreams_healthy":0,"upstreams_unhealthy":0,"pki_enabled":true,)"
         R"("pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
         R"("http_servers_count":1,"tls_automation_policies":0})"},
        {"no local CA", "/pki/ca/local", 404, R"({"error":"no such CA"})",
         R"({"config_loaded":true,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
         R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":false,)"
         R"("apps_configured":["http"],"http_servers_count":1,"tls_automation_policies":0})"},
        {"CA reply null", "/pki/ca/local", 200, "null",
         R"({"config_loaded":true,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
         R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":true,)"
         R"("pki_root_cn":"","pki_intermediate_cn":"","apps_configured":["http"],"http_servers_count":1,)"
         R"("tls_automation_policies":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        server_.set(c.path, c.status, c.body);
        LogLines lines("debug");
        start_log_capture();
        EXPECT_EQ(collect().dump(), c.expected);
        EXPECT_TRUE(stop_log_capture().empty());
        const bool upstream_failure = std::string(c.what).find("upstream") != std::string::npos &&
                                      std::string(c.body) != "[]" && std::string(c.body) != "null" && c.status == 200;
        EXPECT_EQ(lines.contains("Could not fetch Caddy upstreams: "), upstream_failure) << c.what;
    }
}

TEST_F(FakeAdmin, UpstreamHealth) {
    server_.set("/reverse_proxy/upstreams", 200,
                R"([{"address":"a"},{"address":"b","healthy":true},{"address":"c","healthy":false},)"
                R"({"address":"d","healthy":0},{"address":"e","healthy":null},{"address":"f","healthy":""},)"
                R"({"address":"g","healthy":[]},{"address":"h","healthy":{}},{"address":"i","healthy":"yes"},{}])");
    Json r = collect();
    EXPECT_EQ(r["upstreams_total"], 10);
    EXPECT_EQ(r["upstreams_healthy"], 4);  // a, b, i and the empty one
    EXPECT_EQ(r["upstreams_unhealthy"], 6);
    // Values are passed on as given; defaults only for absent members.
    EXPECT_EQ(r["upstreams"][4]["healthy"], nullptr);
    EXPECT_EQ(r["upstreams"][9].dump(), R"({"address":"unknown","num_requests":0,"fails":0,"healthy":true})");
}

TEST_F(FakeAdmin, Failures) {
    struct Case {
        const char* what;
        int status;
        const char* body;
        const char* line;   // expected log line
        const char* level;  // of that line
    };
    const Case cases[] = {
        {"admin API refuses", 403, "{}", "Caddy admin API returned status 403", "DEBUG"},
        {"configuration not JSON", 200, "{oops", "Error collecting Caddy metrics: ", "ERROR"},
        {"configuration of an unexpected shape", 200, R"({"apps":{"http":null}})", "Error collecting Caddy metrics: ",
         "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.set("/config/", c.status, c.body);
        LogLines lines("debug");
        EXPECT_TRUE(collect().is_null());
        ASSERT_EQ(lines.lines().size(), 1u);
        EXPECT_NE(lines.lines()[0].find(std::string("[") + c.level + "]"), std::string::npos) << lines.lines()[0];
        EXPECT_NE(lines.lines()[0].find(c.line), std::string::npos) << lines.lines()[0];
    }
}

TEST_F(FakeAdmin, TrailingSlashIsAppendedUnchanged) {
    EXPECT_TRUE(caddy_metrics({server_.url() + "/"}).is_null());
    EXPECT_EQ(server_.paths(), (std::vector<std::string>{"//config/"}));
}

// A server that accepts the connection but never answers: the error line
// after the time-out, not a hang.
TEST(CaddyStalled, TimesOutWithAnErrorLine) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const auto begin = std::chrono::steady_clock::now();
    start_log_capture();
    EXPECT_TRUE(caddy_metrics({"http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))}).is_null());
    auto errors = stop_log_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(12));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting Caddy metrics: ", 0), 0u) << errors[0];
    ::close(fd);
}

// Text of a reply quoted by an error (the parser quotes the unterminated
// text, here with the one-byte terminal escape CSI, U+009B) stays on one
// escaped log line.
TEST_F(FakeAdmin, ForgedRepliesStayOnOneEscapedLine) {
    const std::string forged = "\"boom\xc2\x9b[31m\x1b[31m\r\n[ERROR][thread#1] FORGED: x";
    server_.set("/config/", 200, forged);
    server_.set("/reverse_proxy/upstreams", 200, forged);
    LogLines lines("debug");
    EXPECT_TRUE(collect().is_null());
    server_.set("/config/", 200, "{}");
    EXPECT_TRUE(collect().is_object());
    ASSERT_EQ(lines.lines().size(), 2u) << lines.all();
    EXPECT_TRUE(lines.contains("Error collecting Caddy metrics: "));
    EXPECT_TRUE(lines.contains("Could not fetch Caddy upstreams: "));
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << line;
        EXPECT_EQ(line.find("\n[ERROR]"), std::string::npos) << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
    EXPECT_EQ(lines.count("boom\\u009b[31m"), 2u) << lines.all();
}

// The exit request cancels the request under way and no further one is
// started: a slow upstream list leaves the certificate authority unasked.
TEST_F(FakeAdmin, ExitRequestStopsBetweenRequests) {
    test::Reply slow = test::Reply::text("[]", 200);
    slow.delay = 5;
    server_.set("/reverse_proxy/upstreams", slow);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exit_event.set();
    });
    const auto begin = std::chrono::steady_clock::now();
    Json r = collect();
    const auto took = std::chrono::steady_clock::now() - begin;
    stopper.join();
    exit_event.clear();
    EXPECT_TRUE(r.is_null()) << r.dump();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(server_.connections(), 2);
}

TEST_F(FakeAdmin, CredentialsInTheAddressStayOutOfTheLog) {
    test::register_secret("hunter2");
    LogLines lines("debug");
    const std::string with_secret = "http://admin:hunter2@127.0.0.1:" + std::to_string(server_.port());
    EXPECT_TRUE(caddy_metrics({with_secret}).is_object());
    server_.set("/config/", 200, "{not json hunter");
    server_.set("/reverse_proxy/upstreams", 200, "{");
    EXPECT_TRUE(caddy_metrics({with_secret}).is_null());
    EXPECT_TRUE(caddy_metrics({"http://admin:hunter2@127.0.0.1:" + std::to_string(test::free_port())}).is_null());
    EXPECT_TRUE(lines.contains("Error collecting Caddy metrics: "));
    EXPECT_TRUE(lines.contains("Cannot connect to Caddy admin API"));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// Caddy 2.6 with a reverse proxy to one live and one dead upstream, an
// internal CA and a TLS site, started once for this program.
test::SharedServer<test::CaddyServer> caddy("caddy", [] { return std::make_unique<test::CaddyServer>(); });

class CaddyPeer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = caddy.get();
        if (!server_) GTEST_SKIP() << caddy.skip_reason();
    }
    std::string admin_url() const { return server_->admin_url(); }
    Json own(const std::string& path) const { return Json::parse(net::http_get(admin_url() + path, 5).body); }

    test::CaddyServer* server_ = nullptr;
};

TEST_F(CaddyPeer, MatchesWhatTheAdminApiSays) {
    Json r = caddy_metrics({admin_url()});
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"config_loaded", "upstreams", "upstreams_total", "upstreams_healthy",
                                                    "upstreams_unhealthy", "pki_enabled", "pki_root_cn",
                                                    "pki_intermediate_cn", "apps_configured", "http_servers_count",
                                                    "tls_automation_policies"}));
    EXPECT_EQ(r["config_loaded"], true);

    // Upstreams: Caddy lists them in no fixed order.
    std::set<std::string> ours, theirs;
    for (const auto& u : r["upstreams"]) ours.insert(u["address"].get<std::string>() + " fails=" + u["fails"].dump());
    for (const auto& u : own("/reverse_proxy/upstreams"))
        theirs.insert(u["address"].get<std::string>() + " fails=" + u["fails"].dump());
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(ours.count("127.0.0.1:" + std::to_string(server_->live_port()) + " fails=0")) << r["upstreams"].dump();
    EXPECT_EQ(r["upstreams_total"], 2);
    // Caddy 2.6 reports no health flag: both count as healthy.
    EXPECT_EQ(r["upstreams_healthy"], 2);

    Json ca = own("/pki/ca/local");
    EXPECT_EQ(r["pki_enabled"], true);
    EXPECT_EQ(r["pki_root_cn"], ca["root_common_name"]);
    EXPECT_EQ(r["pki_intermediate_cn"], ca["intermediate_common_name"]);
    EXPECT_NE(r["pki_root_cn"].get<std::string>().find("Test Local CA"), std::string::npos);

    Json config = own("/config/");
    EXPECT_EQ(r["apps_configured"], Json(keys_of(config["apps"])));
    EXPECT_EQ(r["http_servers_count"], config["apps"]["http"]["servers"].size());
    EXPECT_EQ(r["http_servers_count"], 3);
    EXPECT_EQ(r["tls_automation_policies"], config["apps"]["tls"]["automation"]["policies"].size());
}

// Last: Caddy stops. Null and only the debug line, at once.
TEST_F(CaddyPeer, StoppedServer) {
    server_->stop();
    LogLines lines("debug");
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(caddy_metrics({admin_url()}).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(stop_log_capture().empty());
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_NE(lines.lines()[0].find("[DEBUG]"), std::string::npos);
    EXPECT_NE(lines.lines()[0].find("Cannot connect to Caddy admin API"), std::string::npos);
}

}  // namespace
}  // namespace qv::services
