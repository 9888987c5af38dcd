// needs: linux fork unix-sockets
// tcp_connect against real sockets on loopback and unix sockets: listening,
// refused, missing, a listener whose queue is full (the SYN is dropped, so
// only the deadline ends the wait) and a family without sockets.
#include "net/tcp_connect.h"

#include "core/deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "support/temp_dir.h"

namespace qv::net {
namespace {

using Steady = std::chrono::steady_clock;
using test::TempDir;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// An address a socket can be bound to and connected to.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr& get() const { return *reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }
};

Address loopback(int family) {
    Address a;
    a.length = test::socket_address(family == AF_INET6 ? "::1" : "127.0.0.1", 0, a.storage);
    return a;
}

Address unix_address(const std::string& path) {
    Address a;
    auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, path.c_str(), sizeof un->sun_path - 1);
    a.length = sizeof *un;
    return a;
}

// A stream socket bound to `address` (port 0: a free one, written back);
// listening with `backlog` unless it is negative.
Fd bound_socket(Address& address, int backlog) {
    Fd fd(::socket(address.get().sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || ::bind(fd.get(), address.data(), address.length) != 0 ||
        ::getsockname(fd.get(), address.data(), &address.length) != 0)
        throw std::runtime_error("cannot bind: " + std::string(std::strerror(errno)));
    if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) throw std::runtime_error("cannot listen");
    return fd;
}

bool ipv6_loopback_usable() {
    Address a = loopback(AF_INET6);
    Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.get() >= 0 && ::bind(fd.get(), a.data(), a.length) == 0;
}

Steady::time_point in_seconds(double s) {
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(s));
}

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

TEST(TcpConnect, ConnectsToAListenerAndHandsOverANonBlockingCloseOnExecSocket) {
    TempDir dir;
    std::vector<std::pair<std::string, Address>> cases = {{"127.0.0.1", loopback(AF_INET)},
                                                          {"unix", unix_address(dir / "listener.sock")}};
    if (ipv6_loopback_usable()) cases.emplace_back("::1", loopback(AF_INET6));
    for (auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        Fd listener = bound_socket(address, 4);
        TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(5));
        ASSERT_TRUE(r.connected()) << std::strerror(r.error);
        Fd connected(r.fd);
        EXPECT_EQ(r.error, 0);
        EXPECT_FALSE(r.socket_failed);
        EXPECT_TRUE(::fcntl(connected.get(), F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(connected.get(), F_GETFD) & FD_CLOEXEC);
        // The peer is the listener: what is written arrives there.
        Fd accepted(::accept(listener.get(), nullptr, nullptr));
        ASSERT_GE(accepted.get(), 0);
        ASSERT_EQ(::write(connected.get(), "x", 1), 1);
        char c = 0;
        EXPECT_EQ(::read(accepted.get(), &c, 1), 1);
        EXPECT_EQ(c, 'x');
    }
}

TEST(TcpConnect, FailuresComeBackAsTheirErrnoWithNoSocketLeft) {
    TempDir dir;
    // A port that was bound and released, a unix socket bound but not
    // listening, and a unix path where nothing is.
    Address closed_port = loopback(AF_INET);
    { Fd released = bound_socket(closed_port, -1); }
    Address not_listening = unix_address(dir / "bound.sock");
    Fd bound = bound_socket(not_listening, -1);
    Address missing = unix_address(dir / "missing.sock");
    struct Case {
        const char* name;
        const Address* address;
        int error;
    } cases[] = {
        {"refused port", &closed_port, ECONNREFUSED},
        {"unix socket not listening", &not_listening, ECONNREFUSED},
        {"unix path missing", &missing, ENOENT},
    };
    int before = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Steady::now();
        TcpConnectResult r = tcp_connect(c.address->get(), c.address->length, in_seconds(5));
        EXPECT_FALSE(r.connected());
        EXPECT_EQ(r.fd, -1);
        EXPECT_EQ(r.error, c.error) << std::strerror(r.error);
        EXPECT_FALSE(r.socket_failed);
        EXPECT_LT(seconds_since(start), 1.0) << "a refusal is not waited out";
    }
    // The failed sockets were closed: the lowest free descriptor is unchanged.
    int after = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ::close(after);
    EXPECT_EQ(after, before);
}

TEST(TcpConnect, AnUnansweredConnectionEndsAtTheDeadline) {
    // A listener that never accepts, with the smallest queue: once the queue
    // is full the kernel drops further SYNs, as a host that does not answer.
    Address address = loopback(AF_INET);
    Fd listener = bound_socket(address, 0);
    std::vector<Fd> held;
    bool unanswered = false;
    for (int i = 0; i < 16 && !unanswered; ++i) {
        TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(0.2));
        if (r.connected()) {
            held.emplace_back(r.fd);
        } else {
            ASSERT_EQ(r.error, ETIMEDOUT) << std::strerror(r.error);
            unanswered = true;
        }
    }
    ASSERT_TRUE(unanswered) << "the listen queue never filled";
    for (double deadline : {0.5, 1.5}) {
        SCOPED_TRACE(deadline);
        auto start = Steady::now();
        TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(deadline));
        double took = seconds_since(start);
        EXPECT_FALSE(r.connected());
        EXPECT_EQ(r.error, ETIMEDOUT) << std::strerror(r.error);
        EXPECT_GE(took, deadline - 0.02);
        EXPECT_LT(took, deadline + 0.5);
    }
    // A deadline that has passed already does not wait at all.
    auto start = Steady::now();
    TcpConnectResult late = tcp_connect(address.get(), address.length, Steady::now() - std::chrono::seconds(1));
    EXPECT_EQ(late.error, ETIMEDOUT);
    EXPECT_LT(seconds_since(start), 0.1);
}

TEST(TcpConnect, TheThreadsDeadlineAndTheExitRequestEndAnUnansweredConnection) {
    Address address = loopback(AF_INET);
    Fd listener = bound_socket(address, 0);
    std::vector<Fd> held;
    for (int i = 0; i < 16; ++i) {
        TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(0.2));
        if (!r.connected()) break;
        held.emplace_back(r.fd);
    }
    {
        DeadlineScope scope(0.4);
        auto start = Steady::now();
        TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(10));
        EXPECT_EQ(r.error, ETIMEDOUT) << std::strerror(r.error);
        EXPECT_GE(seconds_since(start), 0.38);
        EXPECT_LT(seconds_since(start), 1.0);
    }
    std::thread requester([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_exit();
    });
    auto start = Steady::now();
    TcpConnectResult r = tcp_connect(address.get(), address.length, in_seconds(10));
    requester.join();
    EXPECT_EQ(r.error, ECANCELED) << std::strerror(r.error);
    EXPECT_LT(seconds_since(start), 1.0);
    // Nothing is tried once the agent is ending, not even a listener that answers.
    Address open = loopback(AF_INET);
    Fd answering = bound_socket(open, 16);
    EXPECT_EQ(tcp_connect(open.get(), open.length, in_seconds(1)).error, ECANCELED);
    exit_event.clear();
    TcpConnectResult again = tcp_connect(open.get(), open.length, in_seconds(1));
    EXPECT_TRUE(again.connected());
    if (again.connected()) ::close(again.fd);
}

TEST(TcpConnect, ASocketThatCannotBeCreatedIsToldApart) {
    sockaddr bogus{};
    bogus.sa_family = AF_MAX;  // no such address family
    TcpConnectResult r = tcp_connect(bogus, sizeof bogus, in_seconds(1));
    EXPECT_FALSE(r.connected());
    EXPECT_TRUE(r.socket_failed);
    EXPECT_EQ(r.error, EAFNOSUPPORT) << std::strerror(r.error);
}

}  // namespace
}  // namespace qv::net
