// tcp_connect on Winsock: a non-blocking connect and a wait in slices with
// select(), looking at should_stop() between slices.
#include "net/tcp_connect.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>

#include "core/deadline.h"

namespace qv::net {
namespace {

// Milliseconds from now until `deadline`, never negative.
long long milliseconds_left(Deadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : left;
}

// Waits for the connection in progress on `s`; its Winsock error, 0 when
// made. ECANCELED / ETIMEDOUT (as errno values) for the stop and the deadline.
int wait_for_connection(SOCKET s, Deadline deadline, bool& timed_out) {
    const long long slice_ms = static_cast<long long>(STOP_CHECK_SECONDS * 1000);
    for (;;) {
        const long long left_ms = milliseconds_left(deadline);
        const long long wait_ms = std::min(left_ms, slice_ms);
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(wait_ms / 1000), static_cast<long>((wait_ms % 1000) * 1000)};
        const int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == 0) {
            if (left_ms <= slice_ms) {
                timed_out = true;
                return 0;
            }
            if (should_stop()) {
                timed_out = qv::current_deadline().passed();
                return timed_out ? 0 : -1;
            }
            continue;
        }
        if (ready == SOCKET_ERROR) return ::WSAGetLastError();
        int err = 0;
        int len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return ::WSAGetLastError();
        // A failed connection is reported in the exception set; its error is
        // in SO_ERROR (Winsock may leave it 0 there: refused then).
        if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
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
    if (!start_sockets()) {
        result.error = errno_of_socket_error(::WSAGetLastError());
        result.socket_failed = true;
        return result;
    }
    // Not inherited by child processes (the counterpart of close-on-exec).
    SOCKET s = ::WSASocketW(address.sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) {
        // Systems before Windows 7 SP1 lack the flag.
        s = ::WSASocketW(address.sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) {
        result.error = errno_of_socket_error(::WSAGetLastError());
        result.socket_failed = true;
        return result;
    }
    u_long non_blocking = 1;
    int err = 0;
    if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        err = errno_of_socket_error(::WSAGetLastError());
    } else if (::connect(s, &address, static_cast<int>(length)) != 0) {
        const int wsa = ::WSAGetLastError();
        if (wsa == WSAEWOULDBLOCK || wsa == WSAEINPROGRESS) {
            bool timed_out = false;
            const int waited = wait_for_connection(s, deadline, timed_out);
            err = timed_out ? ETIMEDOUT : waited < 0 ? ECANCELED : errno_of_socket_error(waited);
        } else {
            err = errno_of_socket_error(wsa);
        }
    }
    if (err != 0) {
        ::closesocket(s);
        result.error = err;
        return result;
    }
    result.fd = static_cast<NativeSocket>(s);
    return result;
}

}  // namespace qv::net
