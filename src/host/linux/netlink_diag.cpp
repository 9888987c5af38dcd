/*
 * Lists internet sockets in two ways: by querying the kernel over a sock_diag netlink socket and
 * by parsing the text of a /proc/net table. For the first, dump sends one request and hands each
 * received buffer to parse_diag_reply until that reports the end or an error; the caller's vector
 * grows only when the dump is complete. For the second, parse_proc_net takes text already read and
 * decodes its hex addresses into the same textual form. Both paths yield records in which UDP has
 * state -1 and port 0 leaves the address unset.
 */
#include "host/linux/netlink_diag.h"

#include "core/text.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace qv {

namespace {

struct KindInfo {
    int family;
    int protocol;
    int type;
};

KindInfo info_of(SocketKind kind) {
    switch (kind) {
        case SocketKind::tcp4: return {AF_INET, IPPROTO_TCP, SOCK_STREAM};
        case SocketKind::tcp6: return {AF_INET6, IPPROTO_TCP, SOCK_STREAM};
        case SocketKind::udp4: return {AF_INET, IPPROTO_UDP, SOCK_DGRAM};
        case SocketKind::udp6: return {AF_INET6, IPPROTO_UDP, SOCK_DGRAM};
    }
    return {AF_INET, IPPROTO_TCP, SOCK_STREAM};
}

// raw must hold the address in network byte order, 4 bytes for AF_INET and 16 for AF_INET6. A
// family inet_ntop does not know gives an empty string.
std::string address_text(int family, const void* raw) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (!::inet_ntop(family, raw, buf, sizeof buf)) return {};
    return buf;
}

// Succeeds only when all of s is hex digits whose value fits 32 bits: from_chars accepts no "0x",
// sign or leading space, and the end check rejects trailing characters. An empty s fails.
bool parse_hex_u32(std::string_view s, uint32_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

DiagSocket::~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool DiagSocket::dump(SocketKind kind, std::vector<SocketRecord>& out, int& err) {
    if (fd_ < 0) {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd_ < 0) {
            err = errno;
            return false;
        }
    }
    const uint32_t seq = ++seq_;
    // Whatever ends the request early leaves the socket in an unknown state.
    struct Reset {
        // A reference to fd_, so that closing also resets the member to -1 and the next dump opens
        // a new socket. A copy would leave fd_ naming a closed descriptor.
        int& fd;
        bool keep = false;
        ~Reset() {
            if (!keep && fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    } reset{fd_};
    const KindInfo info = info_of(kind);
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = seq;
    request.req.sdiag_family = static_cast<uint8_t>(info.family);
    request.req.sdiag_protocol = static_cast<uint8_t>(info.protocol);
    // A mask with one bit per socket state. UDP has no listening state, so all bits are set and no
    // UDP socket is filtered out.
    request.req.idiag_states = info.protocol == IPPROTO_TCP ? (1u << host::TCP_STATE_LISTEN) : 0xFFFFFFFFu;
    request.req.idiag_ext = 0;

    // nl_pid stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        err = errno;
        return false;
    }

    // Collected apart from out, so a dump that fails after some buffers adds nothing and the
    // caller can turn to another source without getting duplicates.
    std::vector<SocketRecord> found;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        // With MSG_TRUNC the length of the whole message is returned, so a
        // message that did not fit is noticed rather than cut silently.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (static_cast<size_t>(n) > sizeof buf) {
            err = EMSGSIZE;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        switch (parse_diag_reply(buf, static_cast<std::size_t>(n), seq, kind, found, err)) {
            case DiagReply::more: break;
            case DiagReply::error: return false;
            case DiagReply::done:
                reset.keep = true;
                out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
                return true;
        }
    }
}

DiagReply parse_diag_reply(const char* buf, std::size_t size, uint32_t seq, SocketKind kind,
                           std::vector<SocketRecord>& found, int& err) {
    const KindInfo info = info_of(kind);
    // NLMSG_OK and NLMSG_NEXT, with the lengths kept unsigned throughout.
    auto message_at = [&](std::size_t offset) -> const nlmsghdr* {
        // NLMSG_ALIGN can carry offset past size: a last message of 29 bytes advances it to 32.
        // The first test must come first, or size - offset would wrap to a huge value.
        if (offset > size || size - offset < sizeof(nlmsghdr)) return nullptr;
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf + offset);
        // A length below the header size has to end the walk, since a length of 0 would never
        // advance offset.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - offset) return nullptr;
        return h;
    };
    std::size_t offset = 0;
    for (const nlmsghdr* h = message_at(0); h; offset += NLMSG_ALIGN(h->nlmsg_len), h = message_at(offset)) {
        if (h->nlmsg_seq != seq) continue;  // left over from an earlier request
        if (h->nlmsg_type == NLMSG_DONE) return DiagReply::done;
        if (h->nlmsg_type == NLMSG_ERROR) {
            // EIO stands when the payload is too short for an nlmsgerr or its error lies outside
            // -4095 to -1. An error of -2 sets err to 2, ENOENT.
            err = EIO;
            if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // A negative errno; anything else is no errno we can name.
                if (e->error < 0 && e->error > -4096) err = -e->error;
            }
            return DiagReply::error;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        SocketRecord r;
        r.family = msg->idiag_family;
        r.type = info.type;
        r.port = ntohs(msg->id.idiag_sport);
        if (r.port != 0) r.address = address_text(msg->idiag_family, msg->id.idiag_src);
        r.state = info.protocol == IPPROTO_TCP ? msg->idiag_state : -1;
        found.push_back(std::move(r));
    }
    return DiagReply::more;
}

bool diag_sockets(SocketKind kind, std::vector<SocketRecord>& out, int& err) {
    DiagSocket sock;
    return sock.dump(kind, out, err);
}

// The kernel prints the address bytes as a host-order word, so copying the parsed word back to
// memory restores network order: on a little-endian host "0100007F" becomes the bytes 7F 00 00 01,
// 127.0.0.1. A wrong length or a non-hex digit gives an empty string.
std::string decode_proc_net_address(std::string_view hex, int family) {
    if (family == AF_INET) {
        uint32_t word = 0;
        if (hex.size() != 8 || !parse_hex_u32(hex, word)) return {};
        in_addr a{};
        std::memcpy(&a, &word, sizeof word);
        return address_text(AF_INET, &a);
    }
    if (hex.size() != 32) return {};
    in6_addr a{};
    // Each group of 8 digits is a host-order word of its own, so the groups keep their order and
    // only the bytes within each are swapped: a little-endian host shows ::1 as 24 zeros, then
    // "01000000".
    for (int k = 0; k < 4; ++k) {
        uint32_t word = 0;
        if (!parse_hex_u32(hex.substr(static_cast<size_t>(k) * 8, 8), word)) return {};
        std::memcpy(reinterpret_cast<char*>(&a) + k * 4, &word, sizeof word);
    }
    return address_text(AF_INET6, &a);
}

// Takes the local address and port from the second field and the state from the fourth, so
// "0100007F:1F90" gives port 8080. The first line is skipped whatever it holds. TCP sockets in
// every state are returned; choosing the listeners is left to the caller.
std::vector<SocketRecord> parse_proc_net(std::string_view text, SocketKind kind) {
    const KindInfo info = info_of(kind);
    std::vector<SocketRecord> out;
    bool header = true;
    std::vector<std::string_view> f;
    for_each_line(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        split_ws(line, f);
        if (f.empty()) return;
        auto bad = [&] { return std::runtime_error("malformed socket table line: " + std::string(line)); };
        if (f.size() < 4) throw bad();
        size_t colon = f[1].find(':');
        uint32_t port = 0, state = 0;
        if (colon == std::string_view::npos || !parse_hex_u32(f[1].substr(colon + 1), port) || port > 0xFFFF ||
            !parse_hex_u32(f[3], state))
            throw bad();
        SocketRecord r;
        r.family = info.family;
        r.type = info.type;
        r.port = static_cast<uint16_t>(port);
        if (port != 0) {
            r.address = decode_proc_net_address(f[1].substr(0, colon), info.family);
            // Decoding returns an empty string only on failure, so here it marks a malformed line.
            if (r.address.empty()) throw bad();
        }
        r.state = info.protocol == IPPROTO_TCP ? static_cast<int>(state) : -1;
        out.push_back(std::move(r));
    });
    return out;
}

}  // namespace qv
