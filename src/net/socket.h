#pragma once
// Stream sockets on every system: the owner that closes one, the start of
// the system's socket library, the look-up of a host's addresses, waits
// under the deadlines, single sends and receives, and the texts of addresses
// and errors. The connect itself is net/tcp_connect.h. The system's half is
// net/<system>/socket.cpp (POSIX sockets, Winsock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace qv::net {

using Deadline = std::chrono::steady_clock::time_point;

// A socket of the system as a number: a file descriptor, or a Winsock SOCKET
// (whose INVALID_SOCKET is -1 here as well).
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket NO_SOCKET = -1;

// Closes `socket` (nothing for NO_SOCKET).
void close_socket(NativeSocket socket);

// The one owner of a socket: closes it when dropped. Move-only.
class Socket {
public:
    Socket() = default;
    explicit Socket(NativeSocket socket) : socket_(socket) {}
    ~Socket() { close_socket(socket_); }
    Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, NO_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close_socket(socket_);
            socket_ = std::exchange(other.socket_, NO_SOCKET);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    NativeSocket get() const { return socket_; }
    bool is_open() const { return socket_ != NO_SOCKET; }
    // Gives the socket up to the caller, who closes it.
    NativeSocket release() { return std::exchange(socket_, NO_SOCKET); }

private:
    NativeSocket socket_ = NO_SOCKET;
};

// Starts the system's socket library on the first call, once per process
// (Winsock 2.2; nothing to start on Linux). False when it cannot be started:
// last_socket_error() then holds the reason.
bool start_sockets();

// The system's code of this thread's last failed socket call (errno,
// WSAGetLastError()).
int last_socket_error();

// The errno counterpart of a system socket error: the code itself on Linux;
// for a Winsock error its errno counterpart where there is one
// (WSAECONNREFUSED: ECONNREFUSED, ...), else the Winsock code.
int errno_of_socket_error(int code);

// The text of a system socket error as the log lines give it: errno_text's
// "ECONNREFUSED: Connection refused" on Linux, the Winsock message
// ("... (error 10061)") on Windows.
std::string socket_error_text(int code);

// The text of an address (getaddrinfo's) look-up error: gai_strerror on
// Linux, the Winsock message on Windows.
std::string resolve_error_text(int code);

// The system's numbers of the IPv4 and IPv6 address families and of the
// stream socket type (AF_INET, AF_INET6, SOCK_STREAM), for code that reads
// them from the system's own tables.
extern const int IPV4_FAMILY;
extern const int IPV6_FAMILY;
extern const int STREAM_SOCKET_TYPE;

// One socket address of any family, held by value.
struct SocketAddress {
    alignas(8) unsigned char storage[128] = {};
    std::size_t length = 0;

    const sockaddr& get() const { return *reinterpret_cast<const sockaddr*>(storage); }
};

// The addresses of `host` (a name or an address literal) and `port` for a
// stream connection, either family, in the resolver's order (getaddrinfo).
// 0 with `addresses` filled, else the resolver's error code
// (resolve_error_text). The caller has started the socket library.
int resolve_stream_addresses(const std::string& host, int port, std::vector<SocketAddress>& addresses);

// The address of a socket address as text ("192.0.2.1", "::1"); empty for
// other families.
std::string address_text(const sockaddr& address);

// A wait for a socket to become readable (data, or the peer's end) or
// writable.
enum class Readiness { readable, writable };

enum class WaitOutcome {
    ready,
    timed_out,  // `until` (or the thread's deadline) passed first
    stopped,    // should_stop() held (looked at before every slice of the wait)
    failed,     // the wait itself failed: `error` is the system's code
};

struct SocketWait {
    WaitOutcome outcome = WaitOutcome::ready;
    int error = 0;
};

// Waits until `socket` is ready for `readiness`, at most until `until` or the
// thread's deadline (core/deadline.h), whichever comes first, in slices of
// at most STOP_CHECK_SECONDS; should_stop() is looked at before each slice
// and ends the wait at once. An interrupted wait goes on. Never throws.
SocketWait wait_socket(NativeSocket socket, Readiness readiness, Deadline until);

// What one send or receive on a non-blocking socket did.
struct SocketTransfer {
    std::size_t bytes = 0;     // bytes moved
    bool would_block = false;  // nothing to move now: wait_socket first
    bool closed = false;       // receive: the peer ended the stream
    bool interrupted = false;  // a signal came first: try again
    int error = 0;             // the system's code of a failure, else 0
};

// One send of (a part of) `data`, never raising SIGPIPE; a send is given at
// most 1 MiB at a time on Windows.
SocketTransfer send_some(NativeSocket socket, std::string_view data);

// One receive of at most `size` bytes into `buffer`.
SocketTransfer receive_some(NativeSocket socket, char* buffer, std::size_t size);

}  // namespace qv::net
