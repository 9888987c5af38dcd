#pragma once
// Connecting a stream socket within a deadline: the one place that does the
// non-blocking connect, the wait for it and the SO_ERROR read.
#include <cstddef>

#include "net/socket.h"

namespace qv::net {

struct TcpConnectResult {
    // The connected socket (close-on-exec / not inherited by child
    // processes, still non-blocking), owned by the caller; NO_SOCKET when the
    // connection was not made.
    NativeSocket fd = NO_SOCKET;
    // errno of the failure, 0 on success. ETIMEDOUT when the deadline passed
    // before the connection was made. On Windows the Winsock error is given
    // as its errno counterpart (ECONNREFUSED, ETIMEDOUT, ENETUNREACH, ...)
    // where there is one, else as the Winsock code.
    int error = 0;
    // The failure was the creation of the socket (error is socket()'s), not
    // the connection itself.
    bool socket_failed = false;

    bool connected() const { return fd != NO_SOCKET; }
};

// Opens a stream socket of `address`'s family and connects it to `address`,
// waiting at most until `deadline` or the thread's deadline, whichever comes
// first (a deadline in the past still takes a connection that is made at
// once). The wait ends with ECANCELED once the agent is told to end (and
// nothing is tried after that: core/deadline.h's should_stop()). Any socket
// that was opened is closed again on failure. `length` is the size of
// `address`. Winsock is started on the first call. Never throws.
TcpConnectResult tcp_connect(const sockaddr& address, std::size_t length, Deadline deadline);

}  // namespace qv::net
