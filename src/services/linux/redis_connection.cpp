/*
 * Sends one request to a TCP port of localhost and returns all that the server writes until it
 * closes the connection. redis_exchange connects, sends and receives in that order on a single
 * descriptor. The socket is non-blocking: sending and receiving try the call first and turn to
 * wait_for only when it would block, and that is where the deadline and the stop request are
 * checked. Failures leave as exceptions, and Socket closes the descriptor on the way out.
 */
#include "services/redis_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"
#include "core/policy.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"

namespace qv::services::detail {
namespace {

using Steady = RedisClock;

// Owns the descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a descriptor opened in between.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail_errno(const std::string& what, int err) {
    throw std::runtime_error(what + ": " + errno_text(err));
}

// The longest single wait, so that the exit request is seen soon.
constexpr int WAIT_SLICE_MS = static_cast<int>(STOP_CHECK_SECONDS * 1000);

// Waits for `events` on `fd` in short slices, giving up on should_stop().
void wait_for(int fd, short events, Steady::time_point deadline) {
    // Fixed once on entry, so interrupted or expired slices do not lengthen the wait. The next
    // call to wait_for works out a new limit.
    const auto until = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                           std::chrono::duration<double>(redis_wait_seconds(deadline)));
    pollfd p{fd, events, 0};
    while (true) {
        if (should_stop()) redis_stopped();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) throw std::runtime_error("timed out");
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        // Errors and hang-ups end the wait too; the caller's next send or recv finds out which it
        // was. A result of 0 only means that the slice ran out, and the loop checks for a stop
        // again.
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) fail_errno("poll", errno);
    }
}

// A connected non-blocking socket to the first address of localhost that accepts.
int connect_localhost(int port, Steady::time_point deadline) {
    addrinfo hints{};
    // Lets the resolver return both IPv4 and IPv6 addresses, which are tried in its order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error(std::string("cannot resolve localhost: ") + ::gai_strerror(rc));
    // Holds the reason of the latest address that failed; it is thrown only when none of them
    // connects.
    std::string last_error = "no address for localhost";
    for (addrinfo* a = list; a; a = a->ai_next) {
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
        net::TcpConnectResult connection = net::tcp_connect(*a->ai_addr, a->ai_addrlen, connect_deadline);
        if (connection.socket_failed) {
            last_error = "socket: " + errno_text(connection.error);
            continue;
        }
        if (connection.connected()) {
            ::freeaddrinfo(list);
            // The caller now owns the descriptor and has to close it.
            return connection.fd;
        }
        last_error = "connect to localhost:" + std::to_string(port) + ": " + errno_text(connection.error);
    }
    ::freeaddrinfo(list);
    throw std::runtime_error(last_error);
}

void send_all(int fd, std::string_view data, Steady::time_point deadline) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it, send fails with EPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(fd, POLLOUT, deadline);
        } else if (n < 0 && errno != EINTR) {
            fail_errno("send", errno);
        }
    }
}

// Only the peer's close ends the reply, so the request must lead the server to close the
// connection. Otherwise the wait times out and the bytes read so far are dropped.
std::string receive_all(int fd, Steady::time_point deadline) {
    std::string reply;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<size_t>(n));
            // Checked after the append, so the text may pass the limit by at most one buffer, 4096
            // bytes, before the throw.
            if (reply.size() > REDIS_MAX_REPLY)
                throw std::runtime_error("reply larger than " + std::to_string(REDIS_MAX_REPLY) + " bytes");
        } else if (n == 0) {
            return reply;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(fd, POLLIN, deadline);
        } else if (errno != EINTR) {
            fail_errno("recv", errno);
        }
    }
}

}  // namespace

std::string redis_exchange(int port, std::string_view request, RedisClock::time_point deadline) {
    Socket sock(connect_localhost(port, deadline));
    send_all(sock.fd(), request, deadline);
    return receive_all(sock.fd(), deadline);
}

}  // namespace qv::services::detail
