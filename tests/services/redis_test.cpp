#include "services/redis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include "agent/collectors.h"
#include "core/deadline.h"
#include "core/debug.h"
#include "core/event.h"
#include "core/options.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace qv::services {
namespace {

using test::LogLines;

// A real INFO reply (bulk-string header, report, QUIT's +OK) from redis 7.0.
TEST(RedisParse, RealReplyKeepsTheSelectedLinesInReportOrder) {
    Json r = detail::parse_redis_info(test::read_fixture("services/redis_info_reply.txt"));
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"redis_version", "uptime_in_seconds", "connected_clients", "maxclients",
                                              "blocked_clients", "total_connections_received",
                                              "total_commands_processed", "expired_keys", "evicted_keys",
                                              "evicted_clients", "db0"}));
    EXPECT_EQ(r["redis_version"], "7.0.15");
    EXPECT_TRUE(r["maxclients"].is_number_float());
    EXPECT_EQ(r["maxclients"].get<double>(), 10000.0);
    EXPECT_EQ(r["db0"].dump(), R"({"keys":2.0,"expires":1.0,"avg_ttl":999743.0})");
}

TEST(RedisParse, LineSelectionAndValueRules) {
    struct Case {
        const char* reply;
        const char* expected;  // compact JSON, or "throws"
    };
    const Case cases[] = {
        {"redis_version: 7.2.4 \r\nconnected_clients:5\r\ndb0:keys=12,expires=3,avg_ttl=410\r\n",
         R"({"redis_version":"7.2.4","connected_clients":5.0,"db0":{"keys":12.0,"expires":3.0,"avg_ttl":410.0}})"},
        // uptime_in_days does not contain uptime_in_seconds; rdb_ lines do not start with db.
        {"uptime_in_days:3\r\nrdb_changes_since_last_save:4\r\nuptime_in_seconds:99\r\n", R"({"uptime_in_seconds":99.0})"},
        // The names match anywhere in a line, so a longer name is kept under its own name.
        {"expired_keys_active:7\r\n", R"({"expired_keys_active":7.0})"},
        // A later line of the same name replaces the earlier value in place.
        {"connected_clients:1\r\nmaxclients:10\r\nconnected_clients:2\r\n",
         R"({"connected_clients":2.0,"maxclients":10.0})"},
        // Error replies (refused AUTH, NOAUTH) select nothing.
        {"-WRONGPASS invalid username-password pair\r\n-NOAUTH Authentication required.\r\n+OK\r\n", "{}"},
        {"", "{}"},
        // Bytes that are not UTF-8 are dropped.
        {"redis_version:7.\xff" "0\r\n", R"({"redis_version":"7.0"})"},
        {"connected_clients:1:2\r\n", "throws"},
        {"connected_clients:many\r\n", "throws"},
        {"db0:keys=1,expires\r\n", "throws"},
        {"db1:keys=x\r\n", "throws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        if (std::string(c.expected) == "throws") {
            EXPECT_ANY_THROW(detail::parse_redis_info(c.reply));
        } else {
            EXPECT_EQ(detail::parse_redis_info(c.reply).dump(), c.expected);
        }
    }
}

TEST(RedisParse, LineSelectionIsThatOfTheMetricsPattern) {
    // The hand-written selection against the pattern it stands for, on every
    // line of a real report and on lines made to sit at its edges.
    const std::regex pattern(REDIS_METRICS_REGEX);
    std::vector<std::string> lines;
    std::string report = test::read_fixture("services/redis_info_reply.txt");
    for (std::size_t at = 0; at <= report.size();) {
        std::size_t end = std::min(report.find('\n', at), report.size());
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    for (const char* extra : {"db", "db0", "dbx", "xdb0:keys=1", " db0:keys=1", "rdb_saves:1", "db9", "d",
                              "my_expired_keys_x:1", "maxclient:1", "evicted_clientsevicted_keys", "uptime_in_second",
                              "total_commands_processed", "db/", "db:"})
        lines.push_back(extra);
    std::size_t selected = 0;
    for (const auto& line : lines) {
        bool expected = std::regex_search(line, pattern);
        EXPECT_EQ(detail::is_metric_line(line), expected) << line;
        selected += expected;
    }
    EXPECT_GE(selected, 15u);
}

TEST(RedisRequest, PasswordTravelsAsOneRespArgument) {
    EXPECT_EQ(detail::redis_request(""), "INFO\r\nQUIT\r\n");
    // Spaces and line breaks inside the password cannot start another command.
    EXPECT_EQ(detail::redis_request("p w\r\nFLUSHALL"), "*2\r\n$4\r\nAUTH\r\n$13\r\np w\r\nFLUSHALL\r\nINFO\r\nQUIT\r\n");
    EXPECT_EQ(detail::redis_request("pässword"), "*2\r\n$4\r\nAUTH\r\n$9\r\npässword\r\nINFO\r\nQUIT\r\n");
}

TEST(RedisOptionsTest, FromConfiguration) {
    EXPECT_EQ(RedisOptions::from_json(Json::parse(R"({"port": "6380"})")).port, "6380");
    EXPECT_EQ(RedisOptions::from_json(Json::parse(R"({"port": 6381, "password": "pw"})")).password, "pw");
    EXPECT_EQ(RedisOptions::from_json(Json::parse(R"({"port": null})")).port, 6379);
    EXPECT_THROW(RedisOptions::from_json(Json::parse(R"({"host": "db"})")), OptionError);
    EXPECT_THROW(RedisOptions::from_json(Json::parse(R"({"password": 12})")), OptionError);
    EXPECT_THROW(RedisOptions::from_json(Json::parse(R"({"port": [1]})")), OptionError);
}

}  // namespace
}  // namespace qv::services
