// needs: nginx openssl fork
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
#ifndef _WIN32
#include "service_peers.h"
#include "support/http_server.h"
#endif

namespace qv::services {
namespace {

using test::LogLines;

net::HttpResponse reply(std::string body, net::Headers headers = {{"Server", "nginx/1.22.1"}}) {
    net::HttpResponse r;
    r.ok = r.connected = true;
    r.status = 200;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

TEST(NginxParse, RealStubStatusPage) {
    Json r = detail::parse_nginx_status(reply(test::read_fixture("services/nginx_stub_status.txt")));
    EXPECT_EQ(r.dump(),
              R"({"nginx_version":"nginx/1.22.1","active_connections":1,"reading_connections":0,)"
              R"("writing_connections":1,"waiting_connections":0})");
}

TEST(NginxParse, LayoutsAndHeaders) {
    struct Case {
        const char* body;
        net::Headers headers;
        const char* expected;  // compact JSON, or "throws"
    };
    const std::string busy =
        "Active connections: 291 \r\nserver accepts handled requests\r\n 16630948 16630948 31070465 \r\n"
        "Reading: 6 Writing: 179 Waiting: 106 \r\n";
    const Case cases[] = {
        {busy.c_str(), {{"server", "nginx"}},
         R"({"nginx_version":"nginx","active_connections":291,"reading_connections":6,"writing_connections":179,"waiting_connections":106})"},
        // A page without lines gives the banner alone.
        {"", {{"Server", "nginx/1.24.0"}}, R"({"nginx_version":"nginx/1.24.0"})"},
        {busy.c_str(), {{"Content-Type", "text/plain"}}, "throws"},
        {"Active connections: 1\nserver accepts handled requests\n", {{"Server", "nginx"}}, "throws"},
        {"Active connections 1\n", {{"Server", "nginx"}}, "throws"},
        {"Active connections: one\n", {{"Server", "nginx"}}, "throws"},
        {"Active connections: 1\na\nb\nReading: 0  Writing: 1 Waiting: 0\n", {{"Server", "nginx"}}, "throws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        if (std::string(c.expected) == "throws") {
            EXPECT_ANY_THROW(detail::parse_nginx_status(reply(c.body, c.headers)));
        } else {
            EXPECT_EQ(detail::parse_nginx_status(reply(c.body, c.headers)).dump(), c.expected);
        }
    }
}

TEST(NginxOptionsTest, FromConfiguration) {
    EXPECT_EQ(NginxOptions{}.status_page_url, "http://127.0.0.1:8080/nginx_status");
    EXPECT_EQ(NginxOptions::from_json(Json::parse(R"({"status_page_url": "http://h/s"})")).status_page_url, "http://h/s");
    EXPECT_THROW(NginxOptions::from_json(Json::parse(R"({"url": "http://h/s"})")), OptionError);
    EXPECT_THROW(NginxOptions::from_json(Json::parse(R"({"status_page_url": 8080})")), OptionError);
}

#ifndef _WIN32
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

#endif  // _WIN32

}  // namespace
}  // namespace qv::services
