// needs: linux nginx openssl fork
#include "services/nginx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/options.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "service_peers.h"
#include "support/http_server.h"

namespace qv::services {
namespace {

using test::LogLines;

// Stand-ins and peers on POSIX sockets and fork; on Windows the collector
// runs against a loopback server (windows_services_test.cpp).

// Text of the status page quoted by an error stays on one escaped log line.
TEST(NginxStandIn, ForgedPageStaysOnOneEscapedLine) {
    test::HttpServer page;
    page.set("/nginx_status", 200, "Active connections: boom\x1b[31m\ry\n[ERROR][thread#1] FORGED: x\n",
             {{"Server", "nginx/1.22.1"}});
    LogLines lines("debug");
    EXPECT_TRUE(nginx_metrics({page.url("/nginx_status")}).is_null());
    auto all = lines.lines();
    ASSERT_EQ(all.size(), 1u) << lines.all();
    EXPECT_EQ(all[0].rfind("[ERROR]", 0), 0u) << all[0];
    EXPECT_NE(all[0].find("boom\\x1b[31m\\ry"), std::string::npos) << all[0];
    EXPECT_EQ(all[0].find('\n'), all[0].size() - 1) << all[0];
    EXPECT_EQ(all[0].find_first_of("\r\x1b"), std::string::npos) << all[0];
}

// A status page that takes its time: the exit request ends the wait at once.
TEST(NginxStandIn, ExitRequestEndsTheWait) {
    test::HttpServer page;
    test::Reply slow = test::Reply::text("Active connections: 1\n", 200);
    slow.delay = 5;
    page.set("/nginx_status", slow);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exit_event.set();
    });
    const auto begin = std::chrono::steady_clock::now();
    Json r = nginx_metrics({page.url("/nginx_status")});
    const auto took = std::chrono::steady_clock::now() - begin;
    stopper.join();
    // Nothing is asked once the agent is ending.
    const std::size_t asked = page.count();
    EXPECT_TRUE(nginx_metrics({page.url("/nginx_status")}).is_null());
    exit_event.clear();
    EXPECT_TRUE(r.is_null());
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(page.connections(), 1);
    EXPECT_LE(asked, 1u);
}

test::SharedServer<test::NginxServer> nginx("nginx", [] { return std::make_unique<test::NginxServer>(); });

class NginxPeer : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = nginx.get();
        if (!server_) GTEST_SKIP() << nginx.skip_reason();
    }
    test::NginxServer* server_ = nullptr;
};

TEST_F(NginxPeer, MatchesTheStatusPageAndBanner) {
    auto own = net::http_get(server_->url("/nginx_status"), 5);
    ASSERT_TRUE(own.ok);
    Json r = nginx_metrics({server_->url("/nginx_status")});
    ASSERT_TRUE(r.is_object()) << r.dump();
    Json expected = detail::parse_nginx_status(own);
    EXPECT_EQ(r["nginx_version"], "nginx/1.22.1");
    EXPECT_EQ(r["nginx_version"], expected["nginx_version"]);
    // Only our own request is in flight each time.
    EXPECT_EQ(r["active_connections"], expected["active_connections"]);
    EXPECT_EQ(r["writing_connections"], 1);
    EXPECT_EQ(r["reading_connections"], 0);
}

TEST_F(NginxPeer, OtherStatusesAreNullWithoutALogLine) {
    LogLines lines("debug");
    EXPECT_TRUE(nginx_metrics({server_->url("/forbidden")}).is_null());
    EXPECT_TRUE(nginx_metrics({server_->url("/missing")}).is_null());
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(NginxPeer, CredentialsInTheAddressStayOutOfTheLog) {
    test::register_secret("hunter2");
    LogLines lines("debug");
    const std::string live = "http://monitor:hunter2@127.0.0.1:" + std::to_string(server_->port()) + "/nginx_status";
    EXPECT_TRUE(nginx_metrics({live}).is_object());
    const std::string dead = "http://monitor:hunter2@127.0.0.1:" + std::to_string(test::free_port()) + "/nginx_status";
    start_log_capture();
    EXPECT_TRUE(nginx_metrics({dead}).is_null());
    auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting NGINX metrics: ", 0), 0u) << errors[0];
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// Last of the suite: nginx stops. Null and the error line, at once.
TEST_F(NginxPeer, ServerStops) {
    server_->stop();
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(nginx_metrics({server_->url("/nginx_status")}).is_null());
    auto errors = stop_log_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting NGINX metrics: ", 0), 0u) << errors[0];
}

}  // namespace
}  // namespace qv::services
