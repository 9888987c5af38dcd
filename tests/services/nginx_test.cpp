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

}  // namespace
}  // namespace qv::services
