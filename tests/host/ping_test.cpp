// Reachability: connect time to a listening socket on loopback, nothing for
// refused, unresolvable or unreachable hosts, and a figure that a step of
// the wall clock cannot bend.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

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
}  // namespace qv
