/*
 * Opens one TCP connection within a time limit. The connect is started on a non-blocking socket
 * and, while in progress, waited for with poll() in slices, so that a stop is noticed between
 * them. The result holds either an open descriptor or an errno value; a descriptor whose connect
 * failed is closed first.
 */
#include "net/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/deadline.h"

namespace qv::net {
namespace {

// Milliseconds from now until `deadline`, never negative.
int milliseconds_left(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return 0;
    // 2^30 ms is about 12 days and fits an int, so the narrowing below is exact.
    constexpr long long MAX_POLL_MS = 1LL << 30;
    return static_cast<int>(left < MAX_POLL_MS ? left : MAX_POLL_MS);
}

// Waits for the connection in progress on `fd`; its errno, 0 when made.
// Looks at should_stop() between slices of the wait: ECANCELED once it holds.
int wait_for_connection(int fd, Deadline deadline) {
    pollfd p{fd, POLLOUT, 0};
    const int slice_ms = static_cast<int>(STOP_CHECK_SECONDS * 1000);
    for (;;) {
        int left_ms = milliseconds_left(deadline);
        // With no time left this still polls once with a zero timeout, so a connection that is
        // already made is reported as made.
        int ready = ::poll(&p, 1, std::min(left_ms, slice_ms));
        if (ready == 0) {
            // The slice covered all the time that was left: with 30 ms left and a longer slice,
            // poll() waited the full 30 ms.
            if (left_ms <= slice_ms) return ETIMEDOUT;
            if (should_stop()) return qv::current_deadline().passed() ? ETIMEDOUT : ECANCELED;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection makes the socket ready as well; only SO_ERROR tells it from one
        // that was made.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

TcpConnectResult tcp_connect(const sockaddr& address, std::size_t length, Deadline deadline) {
    TcpConnectResult result;
    // The thread's deadline, when earlier, is the deadline.
    const qv::Deadline own = qv::current_deadline();
    if (own.is_set() && own.when() < deadline) deadline = own.when();
    if (qv::should_stop()) {
        result.error = own.passed() ? ETIMEDOUT : ECANCELED;
        return result;
    }
    int fd = ::socket(address.sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        result.error = errno;
        result.socket_failed = true;
        return result;
    }
    int err = 0;
    if (::connect(fd, &address, static_cast<socklen_t>(length)) != 0) {
        err = errno;
        if (err == EINPROGRESS) err = wait_for_connection(fd, deadline);
    }
    if (err != 0) {
        ::close(fd);
        result.error = err;
        return result;
    }
    // The caller owns the descriptor from here, and it is still non-blocking.
    result.fd = fd;
    return result;
}

}  // namespace qv::net
