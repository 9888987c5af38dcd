// Sockets on POSIX: file descriptors, poll() and getaddrinfo().
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/deadline.h"
#include "core/fs.h"

namespace qv::net {

const int IPV4_FAMILY = AF_INET;
const int IPV6_FAMILY = AF_INET6;
const int STREAM_SOCKET_TYPE = SOCK_STREAM;

void close_socket(NativeSocket socket) {
    if (socket != NO_SOCKET) ::close(static_cast<int>(socket));
}

bool start_sockets() { return true; }

int last_socket_error() { return errno; }

int errno_of_socket_error(int code) { return code; }

std::string socket_error_text(int code) { return errno_text(code); }

std::string resolve_error_text(int code) { return ::gai_strerror(code); }

int resolve_stream_addresses(const std::string& host, int port, std::vector<SocketAddress>& addresses) {
    addrinfo hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 together; the stream type keeps the resolver from listing
    // an address once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return rc;
    // Owns the resolver's list from here on, so it is freed even if push_back throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        SocketAddress address;
        // The copy is bounded by the storage; an IPv6 socket address takes 28 of its 128 bytes.
        // Results are appended, and whatever the caller already had in `addresses` stays.
        address.length = std::min<std::size_t>(a->ai_addrlen, sizeof address.storage);
        std::memcpy(address.storage, a->ai_addr, address.length);
        addresses.push_back(address);
    }
    return 0;
}

std::string address_text(const sockaddr& address) {
    char text[64] = {0};
    if (address.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text)) return text;
    } else if (address.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text)) return text;
    }
    return {};
}

SocketWait wait_socket(NativeSocket socket, Readiness readiness, Deadline until) {
    const qv::Deadline own = qv::current_deadline();
    if (own.is_set() && own.when() < until) until = own.when();
    constexpr long long slice_ms = static_cast<long long>(STOP_CHECK_SECONDS * 1000);
    // poll() skips a negative descriptor, so NO_SOCKET here never becomes ready and the wait runs
    // until a stop or the deadline.
    pollfd p{static_cast<int>(socket), static_cast<short>(readiness == Readiness::readable ? POLLIN : POLLOUT), 0};
    for (;;) {
        if (should_stop()) return {WaitOutcome::stopped, 0};
        // Recomputed on every pass, so interruptions and finished slices don't extend the wait.
        // The cast drops fractions: 0.6 ms left counts as 0 and is a timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {WaitOutcome::timed_out, 0};
        // The minimum is taken as long long, before narrowing, so a far deadline can't overflow
        // poll()'s int.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, slice_ms)));
        // poll() also reports errors and hang-ups that were not asked for; they count as ready,
        // and the following send or receive tells what happened.
        if (rc > 0) return {WaitOutcome::ready, 0};
        if (rc < 0 && errno != EINTR) return {WaitOutcome::failed, errno};
    }
}

namespace {

// Reads errno, so it must run directly after the call that returned `n`. A zero count leaves every
// field at its default; what it means is left to the caller.
SocketTransfer transfer_of(ssize_t n) {
    SocketTransfer t;
    if (n > 0) {
        t.bytes = static_cast<std::size_t>(n);
    } else if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            t.would_block = true;
        } else if (e == EINTR) {
            t.interrupted = true;
        } else {
            t.error = e;
        }
    }
    return t;
}

}  // namespace

SocketTransfer send_some(NativeSocket socket, std::string_view data) {
    // With MSG_NOSIGNAL a send to a closed peer comes back as EPIPE in `error`.
    return transfer_of(::send(static_cast<int>(socket), data.data(), data.size(), MSG_NOSIGNAL));
}

SocketTransfer receive_some(NativeSocket socket, char* buffer, std::size_t size) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
    SocketTransfer t = transfer_of(n);
    // Zero marks the end of the stream only when `size` is above 0, since a receive into an empty
    // buffer returns 0 too.
    t.closed = n == 0;
    return t;
}

}  // namespace qv::net
