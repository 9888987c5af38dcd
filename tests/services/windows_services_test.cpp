// The service collectors that reach their service over TCP, against servers
// of the test's own on 127.0.0.1 that run on every system (Winsock on
// Windows): nginx and Caddy through the agent's HTTP client (WinHTTP on
// Windows), Redis over the collector's own socket code.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "services/caddy.h"
#include "services/http.h"
#include "services/nginx.h"
#include "services/redis.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

namespace qv::services {
namespace {

using net::test::Answer;
using net::test::LoopbackServer;
using net::test::Received;
using test::LogLines;

// Cuts out the text between the first two spaces of the request line. For "GET /big HTTP/1.1" the
// spaces are at 3 and 8, so it takes 8 - 3 - 1 = 4 characters from position 4: "/big".
std::string path_of(const Received& r) {
    const auto first = r.head.find(' ');
    return r.head.substr(first + 1, r.head.find(' ', first + 1) - first - 1);
}

TEST(NginxOverLoopback, StatusPageBadStatusAndReplyBound) {
    LoopbackServer server([](const Received& r) {
        // One byte over the limit, the smallest reply that must be refused.
        if (path_of(r) == "/big") return Answer::text(std::string(NGINX_MAX_REPLY + 1, 'x'));
        if (path_of(r) == "/down") return Answer::text("down", 503);
        Answer a = Answer::text(test::read_fixture("services/nginx_stub_status.txt"));
        // The expected nginx_version below is this header's text.
        a.headers = {{"Server", "nginx/1.22.1"}};
        return a;
    });
    LogLines lines;
    Json r = nginx_metrics({server.url("/nginx_status")});
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(r.dump(),
              R"({"nginx_version":"nginx/1.22.1","active_connections":1,"reading_connections":0,)"
              R"("writing_connections":1,"waiting_connections":0})");
    // rfind with start 0 can match only at the beginning, so this is a prefix test on the request
    // line.
    EXPECT_EQ(server.requests().at(0).head.rfind("GET /nginx_status HTTP/1.1\r\n", 0), 0u);
    EXPECT_FALSE(server.requests().at(0).has_header("User-Agent"));

    EXPECT_TRUE(nginx_metrics({server.url("/down")}).is_null());
    EXPECT_EQ(lines.count("Error collecting NGINX metrics"), 0u);  // a status other than 200: null, no error
    // Asked for after the count above, because this reply logs the very message that must not have
    // appeared until then.
    EXPECT_TRUE(nginx_metrics({server.url("/big")}).is_null());
    EXPECT_TRUE(lines.contains("Error collecting NGINX metrics: Reply larger than 65536 bytes")) << lines.all();
}

TEST(CaddyOverLoopback, AdminApiRecordAndDeadServer) {
    LoopbackServer server([](const Received& r) {
        const std::string path = path_of(r);
        if (path == "/config/") return Answer::text(R"({"apps":{"http":{"servers":{"srv0":{}}}}})");
        if (path == "/reverse_proxy/upstreams")
            return Answer::text(R"([{"address":"10.0.0.1:80","num_requests":2,"fails":1}])");
        if (path == "/pki/ca/local")
            return Answer::text(R"({"id":"local","root_common_name":"Root R","intermediate_common_name":"Inter I"})");
        return Answer::text("not found", 404);
    });
    Json r = caddy_metrics({server.url("")});
    // The counts follow from the replies above: one upstream, still healthy with fails at 1, and
    // one server, srv0. The configuration has no tls app, which gives 0 automation policies.
    EXPECT_EQ(r.dump(),
              R"({"config_loaded":true,"upstreams":[{"address":"10.0.0.1:80","num_requests":2,"fails":1,"healthy":true}],)"
              R"("upstreams_total":1,"upstreams_healthy":1,"upstreams_unhealthy":0,"pki_enabled":true,)"
              R"("pki_root_cn":"Root R","pki_intermediate_cn":"Inter I","apps_configured":["http"],)"
              R"("http_servers_count":1,"tls_automation_policies":0})");
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) paths.push_back(path_of(request));
    // The exact list also shows that the collector asked for nothing that would have met the 404.
    EXPECT_EQ(paths, (std::vector<std::string>{"/config/", "/reverse_proxy/upstreams", "/pki/ca/local"}));

    LogLines lines;
    const std::string dead = "http://127.0.0.1:" + std::to_string(net::test::closed_port());
    // A server that is not there is not an error of the collector.
    EXPECT_TRUE(caddy_metrics({dead}).is_null());
    EXPECT_TRUE(lines.contains("Cannot connect to Caddy admin API")) << lines.all();
    EXPECT_TRUE(lines.at(LogLevel::error).empty()) << lines.all();
}

// A Redis stand-in: reads the request until QUIT, records it, sends `reply`
// and closes (one connection at a time).
class RedisStandIn {
public:
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back. The socket is listening before the constructor returns, so a client may connect at
    // once, and the thread starts last, when listener_ and port_ are set.
    explicit RedisStandIn(std::string reply) : reply_(std::move(reply)) {
        using namespace net::test;
        // Winsock must be started before the first socket call.
        start_sockets();
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before the listener is closed, because serve() uses that socket until
    // it sees stop_. It waits at most 50 ms at a time for input, so the flag is noticed soon.
    ~RedisStandIn() {
        stop_ = true;
        thread_.join();
        net::test::close_socket(listener_);
    }
    int port() const { return port_; }
    // Returns a copy under the lock, since the serving thread may be replacing the text meanwhile.
    std::string received() const {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

private:
    void serve() {
        using namespace net::test;
        while (!stop_) {
            if (!readable(listener_, 50)) continue;
            Socket c = ::accept(listener_, nullptr, nullptr);
            if (c == BAD_SOCKET) continue;
            std::string data;
            char buf[4096];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The search runs over all the data so far, so a QUIT split between two reads is still
            // found. The time limit frees the thread from a client that stays connected without
            // sending it.
            while (!stop_ && data.find("QUIT\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
                if (!readable(c, 50)) continue;
                int n = ::recv(c, buf, sizeof buf, 0);
                // The client closed or the read failed; what came until then is still recorded.
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Stored before the reply goes out, so a test whose collector has got its reply
                // reads this request and not the one before. Each connection replaces the text of
                // the last.
                received_ = data;
            }
            send_all(c, reply_);
            close_socket(c);
        }
    }
    std::string reply_;
    net::test::Socket listener_ = net::test::BAD_SOCKET;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

TEST(RedisOverLoopback, InfoReplyPasswordAndBound) {
    RedisStandIn redis(test::read_fixture("services/redis_info_reply.txt"));
    RedisOptions options;
    options.port = redis.port();
    Json r = redis_metrics(options);
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["redis_version"], "7.0.15");
    // Without a password no AUTH is sent.
    EXPECT_EQ(redis.received(), "INFO\r\nQUIT\r\n");

    options.port = std::to_string(redis.port());  // a port given as text
    options.password = "s3cret pass";
    EXPECT_TRUE(redis_metrics(options).is_object());
    // AUTH goes as an array of two length-prefixed strings, so the space in the password does not
    // split it into two arguments; $11 counts the 11 bytes of "s3cret pass". INFO and QUIT stay
    // plain lines.
    EXPECT_EQ(redis.received(), "*2\r\n$4\r\nAUTH\r\n$11\r\ns3cret pass\r\nINFO\r\nQUIT\r\n");

    LogLines lines;
    // The flood passes the limit by 4096 bytes, so the collector has to give up while data is
    // still coming.
    RedisStandIn flood(std::string(REDIS_MAX_REPLY + 4096, 'x'));
    options.port = flood.port();
    EXPECT_TRUE(redis_metrics(options).is_null());
    EXPECT_TRUE(lines.contains("Error collecting Redis metrics: reply larger than 4194304 bytes")) << lines.all();
}

TEST(RedisOverLoopback, NobodyListeningAndTheExitRequest) {
    LogLines lines;
    RedisOptions options;
    const int port = net::test::closed_port();
    options.port = port;
    EXPECT_TRUE(redis_metrics(options).is_null());
    // The match stops after the colon because the reason that follows is the system's own text and
    // differs between platforms.
    EXPECT_TRUE(lines.contains("Error collecting Redis metrics: connect to localhost:" + std::to_string(port) + ": "))
        << lines.all();

    // A thread whose time is up sends nothing at all.
    RedisStandIn redis("$0\r\n\r\n");
    options.port = redis.port();
    {
        // A budget of zero seconds is used up from the start. The inner block ends it before the
        // checks that follow.
        DeadlineScope none(0.0);
        EXPECT_TRUE(redis_metrics(options).is_null());
    }
    EXPECT_TRUE(lines.contains("Error collecting Redis metrics: stopped")) << lines.all();
    // Holds both when no connection was made and when one was opened and closed without a byte.
    EXPECT_EQ(redis.received(), "");
}

}  // namespace
}  // namespace qv::services
