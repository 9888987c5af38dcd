#pragma once
// Connecting a stream socket within a deadline: the one place that does the
// non-blocking connect, the wait for it and the SO_ERROR read.
#include <sys/socket.h>

#include <chrono>

namespace qv::net {

using Deadline = std::chrono::steady_clock::time_point;

struct TcpConnectResult {
    // The connected socket (close-on-exec, still non-blocking), owned by the
    // caller; -1 when the connection was not made.
    int fd = -1;
    // errno of the failure, 0 on success. ETIMEDOUT when the deadline passed
    // before the connection was made.
    int error = 0;
    // The failure was the creation of the socket (error is socket()'s), not
    // the connection itself.
    bool socket_failed = false;

    bool connected() const { return fd >= 0; }
};

// Opens a stream socket of `address`'s family and connects it to `address`,
// waiting at most until `deadline` or the thread's deadline, whichever comes
// first (a deadline in the past still takes a connection that is made at
// once). The wait ends with ECANCELED once the agent is told to end (and
// nothing is tried after that: core/deadline.h's should_stop()). Any socket
// that was opened is closed again on failure. Never throws.
TcpConnectResult tcp_connect(const sockaddr& address, socklen_t length, Deadline deadline);

}  // namespace qv::net
