/*
 * Carries one request to the Redis server over a non-blocking socket and collects the answer until
 * the server closes. Sending and receiving try the transfer first and wait for readiness only when
 * it would block. The deadline of the exchange is passed down to every wait, and failures leave as
 * std::runtime_error.
 */
#include "services/redis_connection.h"

#include <vector>

#include "core/fs.h"
#include "core/policy.h"
#include "net/socket.h"
#include "net/target_policy.h"
#include "net/tcp_connect.h"

namespace qv::services::detail {
namespace {

using Steady = RedisClock;

// Takes the error code as an argument because a later socket call could replace the system's last
// error.
[[noreturn]] void fail_socket(const std::string& what, int code) {
    throw std::runtime_error(what + ": " + net::socket_error_text(code));
}

// Seconds of one operation as a point in time from now.
Steady::time_point operation_deadline(Steady::time_point deadline) {
    // The wait is a fractional number of seconds, which the clock's duration does not accept
    // without a cast.
    return Steady::now() +
           std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(redis_wait_seconds(deadline)));
}

// Waits for `socket` in short slices, giving up on should_stop().
void wait_for(net::NativeSocket socket, net::Readiness readiness, Steady::time_point deadline) {
    // The time-out starts anew at each call, so it limits one silence of the server; a server that
    // keeps sending slowly is stopped by `deadline` instead.
    const net::SocketWait wait = net::wait_socket(socket, readiness, operation_deadline(deadline));
    switch (wait.outcome) {
        case net::WaitOutcome::ready: return;
        // redis_stopped() does not return, so control cannot fall into the next case.
        case net::WaitOutcome::stopped: redis_stopped();
        case net::WaitOutcome::timed_out: throw std::runtime_error("timed out");
        case net::WaitOutcome::failed: fail_socket("poll", wait.error);
    }
}

// A connected non-blocking socket to the first address of localhost that accepts.
net::Socket connect_localhost(int port, Steady::time_point deadline) {
    if (!net::start_sockets()) fail_socket("Winsock", net::last_socket_error());
    std::vector<net::SocketAddress> addresses;
    const int rc = net::resolve_stream_addresses("localhost", port, addresses);
    if (rc != 0) throw std::runtime_error("cannot resolve localhost: " + net::resolve_error_text(rc));
    // Overwritten by each address that fails, so the error finally thrown tells about the last
    // address tried.
    std::string last_error = "no address for localhost";
    for (const net::SocketAddress& address : addresses) {
        if (should_stop()) redis_stopped();
        if (!net::connection_allowed("localhost", address.get())) {
            last_error = policy_refusal("localhost");
            continue;
        }
        // Connecting is one operation (its time-out, cut short by the deadlines).
        net::TcpConnectResult connection = net::tcp_connect(address.get(), address.length, operation_deadline(deadline));
        // No socket for this address, for instance an address family the system lacks, does not
        // rule out the next one.
        if (connection.socket_failed) {
            last_error = "socket: " + errno_text(connection.error);
            continue;
        }
        if (connection.connected()) return net::Socket(connection.fd);
        last_error = "connect to localhost:" + std::to_string(port) + ": " + errno_text(connection.error);
    }
    throw std::runtime_error(last_error);
}

void send_all(net::NativeSocket socket, std::string_view data, Steady::time_point deadline) {
    while (!data.empty()) {
        // A partial send is normal on a non-blocking socket: what was taken is cut off the front
        // and the rest is tried again.
        const net::SocketTransfer sent = net::send_some(socket, data);
        if (sent.bytes > 0) {
            data.remove_prefix(sent.bytes);
        } else if (sent.would_block) {
            wait_for(socket, net::Readiness::writable, deadline);
        } else if (sent.error != 0) {
            fail_socket("send", sent.error);
        }
    }
}

std::string receive_all(net::NativeSocket socket, Steady::time_point deadline) {
    std::string reply;
    char buf[4096];
    while (true) {
        const net::SocketTransfer got = net::receive_some(socket, buf, sizeof buf);
        if (got.bytes > 0) {
            reply.append(buf, got.bytes);
            // Checked after the append, so the buffer can pass the 4194304 byte limit by at most
            // one read of 4096 bytes before this throws.
            if (reply.size() > REDIS_MAX_REPLY)
                throw std::runtime_error("reply larger than " + std::to_string(REDIS_MAX_REPLY) + " bytes");
        } else if (got.closed) {
            // The reply's own length is not examined; the close alone marks its end.
            return reply;
        } else if (got.would_block) {
            wait_for(socket, net::Readiness::readable, deadline);
        } else if (got.error != 0) {
            fail_socket("recv", got.error);
        }
    }
}

}  // namespace

std::string redis_exchange(int port, std::string_view request, RedisClock::time_point deadline) {
    net::Socket socket = connect_localhost(port, deadline);
    send_all(socket.get(), request, deadline);
    return receive_all(socket.get(), deadline);
}

}  // namespace qv::services::detail
