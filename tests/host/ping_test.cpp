// needs: linux
// Reachability: connect time to a listening socket on loopback, nothing for
// refused, unresolvable or unreachable hosts, and a figure that a step of
// the wall clock cannot bend.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>
#include <stdexcept>

#include "core/deadline.h"
#include "core/policy.h"
#include "host/ping.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using test::LogLines;

// A listening TCP socket on a loopback address and a free port; nothing is
// ever accepted (the kernel completes the handshake by itself).
class Listener {
public:
    explicit Listener(bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // Whether a connection has arrived (and waits to be accepted).
    bool connected_to() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port with nothing listening on it (taken and released at once).
int closed_port() {
    Listener l;
    return l.port();
}

TEST(TcpPing, ConnectsToListeningAddressesOfEitherFamily) {
    Listener v4, v6(true);
    for (auto [host, port] : {std::pair<const char*, int>{"127.0.0.1", v4.port()}, {"::1", v6.port()},
                              {"localhost", v4.port()}}) {
        SCOPED_TRACE(host);
        Json ms = tcp_ping(host, port);
        ASSERT_TRUE(ms.is_number_float()) << ms.dump();
        EXPECT_GE(ms.get<double>(), 0.0);
        EXPECT_LT(ms.get<double>(), 5000.0);
    }
}

TEST(TcpPing, FailuresAreNullAndSilent) {
    struct Case {
        const char* name;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1", closed_port()},
        {"unresolvable", "no-such-host.invalid", 80},
        {"empty name", "", 80},
        {"overlong name", std::string(300, 'a'), 80},
        {"port out of range", "127.0.0.1", 70000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        EXPECT_TRUE(tcp_ping(c.host, c.port).is_null());
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
    }
}

TEST(TcpPing, TimeOutPerAddress) {
    // A documentation address that nothing answers: either unreachable at
    // once or silent until the time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tcp_ping("192.0.2.1", 80, 0.3).is_null());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The wall clock is stepped back an hour while the connection is made; the
// figure follows the monotonic clock.
class SteppingClock : public Clock {
public:
    double wall() const override { return wall_ -= 3600.0; }
    double monotonic() const override { return monotonic_ += 0.0125; }
    double boottime() const override { return monotonic_; }

private:
    mutable double wall_ = 1.7e9;
    mutable double monotonic_ = 100.0;
};

TEST(TcpPing, MeasuredOnTheMonotonicClock) {
    Listener l;
    SteppingClock clock;
    Json ms = tcp_ping("127.0.0.1", l.port(), 5.0, clock);
    ASSERT_TRUE(ms.is_number()) << ms.dump();
    EXPECT_NEAR(ms.get<double>(), 12.5, 1e-6);
}

}  // namespace

TEST(TcpPing, NothingIsMeasuredOnceTheWorkMustEnd) {
    Listener listener;
    ASSERT_TRUE(tcp_ping("127.0.0.1", listener.port()).is_number());
    exit_event.set();
    EXPECT_TRUE(tcp_ping("127.0.0.1", listener.port()).is_null());
    exit_event.clear();
    DeadlineScope passed(0);
    EXPECT_TRUE(tcp_ping("127.0.0.1", listener.port()).is_null());
}

TEST(PingCollector, TheLocalPolicyBoundsTheTargetsAndRefusesAddressesOutsideIt) {
    struct PolicyGuard {
        ~PolicyGuard() { set_local_policy(nullptr); }
    } guard;
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["::1/128"], "max_ping_targets": 2})"))));
    Listener v4, v6(true);
    Json config = Json::object();
    config["ping"] = {{"a", "127.0.0.1"}, {"b", "::1"}, {"c", "127.0.0.1"}};
    std::vector<std::string> names;
    LogLines log(LogLevel::info);
    TargetPolicyScope governed;
    // The collector's port is 80: measure the listeners' ports directly, and
    // the ceiling through the collector.
    EXPECT_TRUE(tcp_ping("127.0.0.1", v4.port()).is_null());
    EXPECT_FALSE(v4.connected_to()) << "no connection outside the policy";
    EXPECT_TRUE(tcp_ping("::1", v6.port()).is_number());
    EXPECT_TRUE(log.contains("Target 127.0.0.1 not allowed by local policy"));
    host::PING_COLLECTOR.emit(CycleContext{config, {}}, [&](const std::string& name, const std::function<Json()>&) {
        names.push_back(name);
    });
    EXPECT_EQ(names, (std::vector<std::string>{"ping_a", "ping_b"}));
    EXPECT_TRUE(log.contains("Ping: 3 targets configured, only the first 2 are measured"));
}

TEST(PingCollector, MeasuresAtMostTheBoundOfTargetsWithOneWarning) {
    Json config = Json::object();
    config["ping"] = Json::object();
    const std::size_t configured = host::MAX_PING_TARGETS + 5;
    for (std::size_t i = 0; i < configured; ++i) config["ping"]["r" + std::to_string(i)] = "";
    std::vector<std::string> names;
    LogLines log(LogLevel::info);
    host::PING_COLLECTOR.emit(CycleContext{config, {}}, [&](const std::string& name, const std::function<Json()>& call) {
        names.push_back(name);
        EXPECT_TRUE(call().is_null());
    });
    ASSERT_EQ(names.size(), host::MAX_PING_TARGETS);
    EXPECT_EQ(names.front(), "ping_r0");
    EXPECT_EQ(names.back(), "ping_r" + std::to_string(host::MAX_PING_TARGETS - 1));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Ping: 25 targets configured, only the first 20 are measured"), std::string::npos)
        << lines[0];
}

}  // namespace qv
