// needs: linux redis-server fork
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include "service_peers.h"

namespace qv::services {
namespace {

using test::LogLines;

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

}  // namespace
}  // namespace qv::services
