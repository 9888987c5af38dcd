#pragma once
// Internet sockets of the host, from the kernel's socket-diagnostics netlink
// interface or, where that is refused, from the /proc/net tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/ports.h"

namespace qv {

// One kind of internet socket: TCP or UDP over IPv4 or IPv6.
enum class SocketKind { tcp4, tcp6, udp4, udp6 };

// A socket-diagnostics netlink socket, closed with the object. Several
// requests may be made over one socket, one after the other.
class DiagSocket {
public:
    DiagSocket() = default;
    ~DiagSocket();
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Asks the kernel for the sockets of one kind: for TCP the listening
    // sockets only (the kernel then skips established connections entirely),
    // for UDP every socket. Returns false with `err` set (an errno value) when
    // the request is refused or not supported; the socket is then closed and
    // the next request opens a new one.
    bool dump(SocketKind kind, std::vector<SocketRecord>& out, int& err);

private:
    int fd_ = -1;
    uint32_t seq_ = 0;
};

// What one buffer of a reply to a dump request held.
enum class DiagReply { more, done, error };

// Reads the messages of one buffer received for the request numbered `seq`
// (`buf` aligned for nlmsghdr): the sockets go to `found`. `done` at the end
// of the dump, `error` with `err` set (an errno value) when the kernel
// refused it, `more` when the dump goes on in the next buffer. Messages of
// other requests, other types and short ones are skipped.
DiagReply parse_diag_reply(const char* buf, std::size_t size, uint32_t seq, SocketKind kind,
                           std::vector<SocketRecord>& found, int& err);

// One request over a socket of its own.
bool diag_sockets(SocketKind kind, std::vector<SocketRecord>& out, int& err);

// Parses a /proc/net/{tcp,tcp6,udp,udp6} table. Throws on a malformed line.
std::vector<SocketRecord> parse_proc_net(std::string_view text, SocketKind kind);

// Text of an address as the kernel prints it in a /proc/net table (hex words
// in host byte order), as inet_ntop would write it.
std::string decode_proc_net_address(std::string_view hex, int family);

}  // namespace qv
