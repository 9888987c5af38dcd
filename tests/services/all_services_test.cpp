// needs: linux sh fork unix-sockets
// The six service collectors through the registry, with one configuration
// that enables all of them while none of their servers is there: each record
// is what its collector gives for an absent service, only the collectors
// whose absence is an operator's concern report telemetry errors, nothing
// hangs and no password reaches a log line or the telemetry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "agent/collectors.h"
#include "core/debug.h"
#include "service_peers.h"
#include "support/log_capture.h"

namespace qv::services {
namespace {

using test::LogLines;

TEST(AllServices, EverythingDown) {
    // sudo that refuses without a password, and no psql server on the port.
    test::TempDir dir;
    dir.write("bin/sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n");
    std::filesystem::permissions(dir.file("bin/sudo"), std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.file("bin") + ":/usr/bin:/bin").c_str(), 1);

    const int port = test::free_port();
    const std::string p = std::to_string(port);
    for (const char* s : {"redis secret", "pg secret", "hunter2"}) test::register_secret(s);
    const Json config = {
        {"enabled", true},
        {"redis", {{"port", port}, {"password", "redis secret"}}},
        {"nginx", {{"status_page_url", "http://mon:hunter2@127.0.0.1:" + p + "/nginx_status"}}},
        {"docker", {{"socket_url", "tcp://mon:hunter2@127.0.0.1:" + p}}},
        {"fail2ban", true},
        {"caddy", {{"admin_api_url", "http://mon:hunter2@127.0.0.1:" + p}}},
        {"postgresql", {{"host", "127.0.0.1"}, {"port", p}, {"password", "pg secret"}}},
    };
    LogLines lines("debug");
    set_timing_enabled(true);
    Json sample = Json::object(), telemetry = Json::object();
    const auto begin = std::chrono::steady_clock::now();
    collect_metrics(config, sample, telemetry, Json::object());
    const auto took = std::chrono::steady_clock::now() - begin;
    set_timing_enabled(false);
    ::setenv("PATH", old_path.c_str(), 1);

    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(sample["redis"].is_null());
    EXPECT_TRUE(sample["nginx"].is_null());
    EXPECT_EQ(sample["docker"], Json({{"containers", Json::object()}}));
    EXPECT_EQ(sample["fail2ban"], Json::object());
    EXPECT_TRUE(sample["caddy"].is_null());
    EXPECT_TRUE(sample["postgresql"].is_null());

    // Errors an operator should see: Redis, nginx and Docker. Caddy,
    // PostgreSQL and fail2ban being absent is only worth a debug line.
    for (const char* key : {"redis", "nginx", "docker"})
        EXPECT_TRUE(telemetry[key].contains("errors")) << key << ": " << telemetry.dump();
    for (const char* key : {"caddy", "postgresql", "fail2ban"})
        EXPECT_FALSE(telemetry[key].contains("errors")) << key << ": " << telemetry.dump();
    EXPECT_TRUE(lines.contains("Cannot connect to Caddy admin API"));
    EXPECT_TRUE(lines.contains("Cannot connect to PostgreSQL"));
    EXPECT_TRUE(lines.contains("fail2ban unavailable (not installed or no sudo permissions)"));

    const std::string all = telemetry.dump();
    for (const char* s : {"redis secret", "pg secret", "hunter2"}) EXPECT_EQ(all.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace qv::services
