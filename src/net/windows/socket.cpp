// Sockets on Winsock: started once per process, WSAPoll() and getaddrinfo(),
// Winsock's errors in errno terms where the callers speak errno.
#include "net/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/deadline.h"
#include "net/windows/net_error.h"

namespace qv::net {

const int IPV4_FAMILY = AF_INET;
const int IPV6_FAMILY = AF_INET6;
const int STREAM_SOCKET_TYPE = SOCK_STREAM;

void close_socket(NativeSocket socket) {
    if (socket != NO_SOCKET) ::closesocket(static_cast<SOCKET>(socket));
}

// The result of the one WSAStartup() is kept in a static, so after a failure each later call
// reports the same failure without trying again.
bool start_sockets() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        WSADATA data;
        rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    // WSAStartup() returns its error instead of setting the last error. Setting it here lets
    // callers read it with WSAGetLastError(), as system_resolve() and tcp_connect() do.
    if (rc != 0) ::WSASetLastError(rc);
    return rc == 0;
}

int last_socket_error() { return ::WSAGetLastError(); }

int errno_of_socket_error(int code) {
    switch (code) {
        case 0: return 0;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAENETDOWN: return ENETDOWN;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEINVAL: return EINVAL;
        case WSAEFAULT: return EFAULT;
        case WSAEACCES: return EACCES;
        case WSAEMFILE: return EMFILE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
        case WSAEINTR: return EINTR;
        // A code without a counterpart passes through unchanged, so the result may still be a
        // Winsock number and not an errno value.
        default: return code;
    }
}

std::string socket_error_text(int code) { return detail::net_error_text(static_cast<unsigned long>(code)); }

// On Windows getaddrinfo() returns Winsock codes, so they share the text lookup of socket errors.
std::string resolve_error_text(int code) { return detail::net_error_text(static_cast<unsigned long>(code)); }

// Appends to `addresses` without clearing it. On failure the vector is untouched and the result is
// getaddrinfo()'s code, meant for resolve_error_text().
int resolve_stream_addresses(const std::string& host, int port, std::vector<SocketAddress>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) return rc;
    // Frees the list on each way out, also when push_back() throws.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, [](addrinfo* a) { ::freeaddrinfo(a); });
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        SocketAddress address;
        // The bound keeps the copy inside `storage` whatever length the system reports.
        address.length = std::min<std::size_t>(a->ai_addrlen, sizeof address.storage);
        std::memcpy(address.storage, a->ai_addr, address.length);
        addresses.push_back(address);
    }
    return 0;
}

// Gives the numeric address without port or scope; another family or a failed conversion gives an
// empty string, which system_resolve() skips.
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

// Waits in slices so that a stop request is noticed while the socket stays quiet. The thread's own
// deadline replaces `until` when it is earlier.
SocketWait wait_socket(NativeSocket socket, Readiness readiness, Deadline until) {
    const qv::Deadline own = qv::current_deadline();
    if (own.is_set() && own.when() < until) until = own.when();
    constexpr long long slice_ms = static_cast<long long>(STOP_CHECK_SECONDS * 1000);
    WSAPOLLFD p{static_cast<SOCKET>(socket),
                static_cast<short>(readiness == Readiness::readable ? POLLRDNORM : POLLWRNORM), 0};
    for (;;) {
        if (should_stop()) return {WaitOutcome::stopped, 0};
        // The cast drops fractions: with 0.6 ms left the count is 0 and the wait ends as timed
        // out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {WaitOutcome::timed_out, 0};
        // Waits for the shorter of a slice and the time left. If a slice were 200 ms, 450 ms would
        // be waited as about 200, 200 and 50. A return of 0 goes round the loop again.
        const int rc = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, slice_ms)));
        // WSAPoll() also counts a socket with an error or hang-up, so ready means that the next
        // send or receive will tell, not that it will succeed.
        if (rc > 0) return {WaitOutcome::ready, 0};
        if (rc == SOCKET_ERROR) return {WaitOutcome::failed, ::WSAGetLastError()};
    }
}

namespace {

// Must run directly after the send or receive, before another Winsock call can replace the last
// error. A count of 0 leaves the fields as they were initialised.
SocketTransfer transfer_of(int n) {
    SocketTransfer t;
    if (n > 0) {
        t.bytes = static_cast<std::size_t>(n);
    } else if (n == SOCKET_ERROR) {
        const int e = ::WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            t.would_block = true;
        } else if (e == WSAEINTR) {
            t.interrupted = true;
        } else {
            t.error = e;
        }
    }
    return t;
}

}  // namespace

SocketTransfer send_some(NativeSocket socket, std::string_view data) {
    // send() takes an int length, so one call offers at most 1 MiB (1 << 20). The caller goes on
    // from `bytes`: 3 MiB need at least three calls.
    const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    return transfer_of(::send(static_cast<SOCKET>(socket), data.data(), piece, 0));
}

SocketTransfer receive_some(NativeSocket socket, char* buffer, std::size_t size) {
    const int n = ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    SocketTransfer t = transfer_of(n);
    // A receive of 0 bytes is the peer's orderly close. `size` must be above 0, because an empty
    // buffer also gives 0.
    t.closed = n == 0;
    return t;
}

}  // namespace qv::net
