/*
 * Carries one request to the Redis server over Winsock and collects the answer until the server
 * closes. The connection is made first and handed to a local owner that closes it on every way
 * out, including exceptions. Sending and receiving try the call first and go to wait_for only on
 * WSAEWOULDBLOCK, which polls in slices so that a stop request or the deadline is noticed.
 */
#include "services/redis_connection.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/fs.h"
#include "core/policy.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"
#include "net/windows/winsock.h"

namespace qv::services::detail {
namespace {

using Steady = RedisClock;

// Owns one socket handle for the length of the exchange.
class Socket {
public:
    explicit Socket(SOCKET s) : socket_(s) {}
    ~Socket() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    }
    // A copy would close the same handle a second time, when the system may already have given its
    // number to another socket.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return socket_; }

private:
    SOCKET socket_;
};

// Also used for getaddrinfo's result, since on Windows that is a Winsock error code as well.
[[noreturn]] void fail_winsock(const std::string& what, int wsa_error) {
    throw std::runtime_error(what + ": " + net::detail::net_error_text(static_cast<unsigned long>(wsa_error)));
}

// The longest single wait, so that the exit request is seen soon.
constexpr int WAIT_SLICE_MS = static_cast<int>(STOP_CHECK_SECONDS * 1000);

// Waits for `events` on `s` in short slices, giving up on should_stop().
void wait_for(SOCKET s, short events, Steady::time_point deadline) {
    const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                           std::chrono::duration<double>(redis_wait_seconds(deadline)));
    // One structure serves all the rounds; WSAPoll rewrites only its revents.
    WSAPOLLFD p{s, events, 0};
    while (true) {
        if (should_stop()) redis_stopped();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        // `left` is cut to whole milliseconds, so a remainder under 1 ms already counts as timed
        // out.
        if (left <= 0) throw std::runtime_error("timed out");
        // With 5000 ms left the poll lasts one slice at most, then the loop looks at should_stop()
        // again. A result of 0 only means that the slice ran out.
        int rc = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        // An error or hang-up on the socket also ends the wait here; the send or recv that follows
        // reports it.
        if (rc > 0) return;
        if (rc == SOCKET_ERROR) fail_winsock("poll", ::WSAGetLastError());
    }
}

// A connected non-blocking socket to the first address of localhost that accepts.
SOCKET connect_localhost(int port, Steady::time_point deadline) {
    if (!net::detail::ensure_winsock()) fail_winsock("Winsock", ::WSAGetLastError());
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses of localhost are wanted, as the server may listen on just one
    // of them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) fail_winsock("cannot resolve localhost", rc);
    std::string last_error = "no address for localhost";
    for (addrinfo* a = list; a; a = a->ai_next) {
        // The address list is released by hand on the way out, here and at the success return,
        // since nothing owns it.
        if (should_stop()) {
            ::freeaddrinfo(list);
            redis_stopped();
        }
        if (!net::connection_allowed("localhost", *a->ai_addr)) {
            last_error = policy_refusal("localhost");
            continue;
        }
        // Connecting is one operation (its time-out, cut short by the deadlines).
        auto connect_deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                                    std::chrono::duration<double>(redis_wait_seconds(deadline)));
        net::TcpConnectResult connection =
            net::tcp_connect(*a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), connect_deadline);
        if (connection.socket_failed) {
            last_error = "socket: " + errno_text(connection.error);
            continue;
        }
        if (connection.connected()) {
            ::freeaddrinfo(list);
            return connection.fd;
        }
        // Kept for the final throw, which reports only the last address's failure.
        last_error = "connect to localhost:" + std::to_string(port) + ": " + errno_text(connection.error);
    }
    ::freeaddrinfo(list);
    throw std::runtime_error(last_error);
}

void send_all(SOCKET s, std::string_view data, Steady::time_point deadline) {
    while (!data.empty()) {
        // send takes an int length, so one call is given at most 1048576 bytes, whatever the size
        // of the rest.
        const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
        int n = ::send(s, data.data(), piece, 0);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            wait_for(s, POLLWRNORM, deadline);
        } else if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) {
            fail_winsock("send", ::WSAGetLastError());
        }
    }
}

std::string receive_all(SOCKET s, Steady::time_point deadline) {
    std::string reply;
    char buf[4096];
    while (true) {
        int n = ::recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            if (reply.size() > REDIS_MAX_REPLY)
                throw std::runtime_error("reply larger than " + std::to_string(REDIS_MAX_REPLY) + " bytes");
        } else if (n == 0) {
            // Zero bytes means the server has closed its side, which completes the reply.
            return reply;
        } else if (const int e = ::WSAGetLastError(); e == WSAEWOULDBLOCK) {
            wait_for(s, POLLRDNORM, deadline);
        } else if (e != WSAEINTR) {
            fail_winsock("recv", e);
        }
    }
}

}  // namespace

std::string redis_exchange(int port, std::string_view request, RedisClock::time_point deadline) {
    Socket sock(connect_localhost(port, deadline));
    send_all(sock.get(), request, deadline);
    return receive_all(sock.get(), deadline);
}

}  // namespace qv::services::detail
