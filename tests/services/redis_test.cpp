// needs: redis-server fork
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
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "service_peers.h"
#endif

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

#ifndef _WIN32
// Peers (redis-server) and a stand-in on POSIX sockets; on Windows the
// collector runs against a loopback stand-in (windows_services_test.cpp).

const char* const PASSWORD = "s3cr3t pass";

test::SharedServer<test::RedisServer> open_redis("redis-server", [] { return std::make_unique<test::RedisServer>(); });
test::SharedServer<test::RedisServer> locked_redis("redis-server", [] {
    test::register_secret(PASSWORD);
    return std::make_unique<test::RedisServer>(PASSWORD);
});

class RedisPeer : public ::testing::Test {
protected:
    void SetUp() override {
        open_ = open_redis.get();
        locked_ = locked_redis.get();
        if (!open_) GTEST_SKIP() << open_redis.skip_reason();
        if (!locked_) GTEST_SKIP() << locked_redis.skip_reason();
    }
    static RedisOptions options(const test::RedisServer& s, const std::string& password = "") {
        RedisOptions o;
        o.port = s.port();
        o.password = password;
        return o;
    }
    test::RedisServer* open_ = nullptr;
    test::RedisServer* locked_ = nullptr;
};

// The figures against the server's own INFO, read through redis-cli.
TEST_F(RedisPeer, MatchesTheServersOwnReport) {
    open_->cli({"SET", "k1", "v"});
    open_->cli({"SET", "k2", "v", "EX", "1000"});
    Json own = detail::parse_redis_info(open_->cli({"INFO"}));
    Json r = redis_metrics(options(*open_));
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["redis_version"], own["redis_version"]);
    EXPECT_EQ(r["maxclients"], own["maxclients"]);
    EXPECT_EQ(r["db0"]["keys"], 2.0);
    EXPECT_EQ(r["db0"]["expires"], 1.0);
    // Our connection is one more than redis-cli's.
    EXPECT_EQ(r["total_connections_received"].get<double>(), own["total_connections_received"].get<double>() + 1);
    EXPECT_GE(r["connected_clients"].get<double>(), 1.0);
    for (const auto& [key, value] : r.items()) {
        if (key != "redis_version" && key != "db0") {
            EXPECT_TRUE(value.is_number_float()) << key;
        }
    }
}

TEST_F(RedisPeer, PortAsText) {
    RedisOptions o;
    o.port = std::to_string(open_->port());
    EXPECT_TRUE(redis_metrics(o).contains("redis_version"));
}

TEST_F(RedisPeer, PasswordProtectedServer) {
    LogLines lines("debug");
    Json good = redis_metrics(options(*locked_, PASSWORD));
    EXPECT_TRUE(good.contains("redis_version")) << good.dump();
    // Without the password, or with a wrong one, the server answers with
    // error replies only: an empty object and no log line.
    EXPECT_EQ(redis_metrics(options(*locked_)), Json::object());
    EXPECT_EQ(redis_metrics(options(*locked_, "wrong")), Json::object());
    EXPECT_TRUE(lines.lines().empty());
}

TEST_F(RedisPeer, PasswordNeverReachesLogTelemetryOrTimingLines) {
    LogLines lines("debug");
    set_timing_enabled(true);
    Json config = {{"redis", {{"port", locked_->port()}, {"password", PASSWORD}}}};
    Json sample = Json::object(), telemetry = Json::object();
    collect_metrics(config, sample, telemetry, Json::object());
    // A server that is not there: the error line and telemetry, still no password.
    Json down = {{"redis", {{"port", test::free_port()}, {"password", PASSWORD}}}};
    Json sample2 = Json::object(), telemetry2 = Json::object();
    collect_metrics(down, sample2, telemetry2, Json::object());
    set_timing_enabled(false);

    EXPECT_TRUE(sample["redis"].contains("redis_version"));
    EXPECT_TRUE(sample2["redis"].is_null());
    ASSERT_TRUE(telemetry2["redis"].contains("errors"));
    EXPECT_NE(telemetry2["redis"]["errors"][0].get<std::string>().find("Error collecting Redis metrics: "), std::string::npos);
    EXPECT_TRUE(lines.contains("redis_metrics ("));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(telemetry.dump().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(telemetry2.dump().find("s3cr3t"), std::string::npos);
}

// Last of the suite: the server stops. Null and the error line, at once.
TEST_F(RedisPeer, ServerStops) {
    open_->stop();
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(redis_metrics(options(*open_)).is_null());
    auto errors = stop_log_capture();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting Redis metrics: ", 0), 0u) << errors[0];
}

// A stand-in Redis on 127.0.0.1: it takes one connection, reads the request
// and answers `reply` then closes, or never answers when `reply` is empty.
class StandInRedis {
public:
    explicit StandInRedis(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInRedis() {
        done_.set();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!done_.is_set() && ::poll(&p, 1, 50) == 0) {
        }
        if (done_.is_set()) return;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[256];
        (void)::recv(c, buf, sizeof buf, 0);
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        if (reply_.empty()) done_.wait(30);
        ::close(c);
    }
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    Event done_;
    std::thread thread_;
};

// A reply line quoted by the error stays on one escaped log line.
TEST(RedisStandIn, ForgedReplyStaysOnOneEscapedLine) {
    StandInRedis server("$80\r\nconnected_clients:boom\x1b[31m\ry:1\n[ERROR][thread#1] FORGED: x\r\n");
    LogLines lines("debug");
    RedisOptions o;
    o.port = server.port();
    EXPECT_TRUE(redis_metrics(o).is_null());
    auto all = lines.lines();
    ASSERT_EQ(all.size(), 1u) << lines.all();
    EXPECT_NE(all[0].find("connected_clients:boom\\x1b[31m\\ry:1"), std::string::npos) << all[0];
    EXPECT_EQ(all[0].find('\n'), all[0].size() - 1) << all[0];
    EXPECT_EQ(all[0].find_first_of("\r\x1b"), std::string::npos) << all[0];
}

// A server that takes the request and never answers: the exit request ends
// the wait at once, not after the five-second time-out.
TEST(RedisStandIn, ExitRequestEndsTheWait) {
    StandInRedis server("");
    RedisOptions o;
    o.port = server.port();
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        exit_event.set();
    });
    start_log_capture();
    const auto begin = std::chrono::steady_clock::now();
    Json r = redis_metrics(o);
    const auto took = std::chrono::steady_clock::now() - begin;
    auto errors = stop_log_capture();
    stopper.join();
    exit_event.clear();
    EXPECT_TRUE(r.is_null());
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error collecting Redis metrics: ", 0), 0u) << errors[0];

    // The thread's deadline bounds the wait as well.
    StandInRedis again("");
    o.port = again.port();
    DeadlineScope scope(0.3);
    const auto begin2 = std::chrono::steady_clock::now();
    EXPECT_TRUE(redis_metrics(o).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - begin2, std::chrono::milliseconds(1000));
}

TEST(RedisDown, NullAndAnErrorLine) {
    LogLines lines("debug");
    for (Json port : {Json(test::free_port()), Json("no-port"), Json(70000)}) {
        SCOPED_TRACE(port.dump());
        RedisOptions o;
        o.port = port;
        start_log_capture();
        EXPECT_TRUE(redis_metrics(o).is_null());
        auto errors = stop_log_capture();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Error collecting Redis metrics: ", 0), 0u) << errors[0];
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace qv::services
