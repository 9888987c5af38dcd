// needs: linux fork unix-sockets
// Listening ports: the settings files, the socket tables, the filtering and
// dual-stack rules, the options, and the real sockets of this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/options.h"
#include "host/linux/netlink_diag.h"
#include "host/ports.h"
#include "inventory_support.h"

namespace qv {
namespace {

using test::TempDir;

// ------------------------------------------------------------------ settings

TEST(EphemeralRange, FileContentsDecideTheRange) {
    struct Case {
        const char* content;  // nullptr: no file
        std::pair<int, int> expected;
    };
    // The file must hold exactly two whole numbers, with blanks of any kind around them. One
    // number, three numbers or a stray letter as in 20x reject the whole file; no half of it is
    // used.
    const Case cases[] = {
        {"32768\t60999\n", {32768, 60999}},
        {"1024 2048\n", {1024, 2048}},
        {"  40000   50000  ", {40000, 50000}},
        {"1 2 3\n", host::DEFAULT_EPHEMERAL_RANGE},
        {"5000\n", host::DEFAULT_EPHEMERAL_RANGE},
        {"abc def\n", host::DEFAULT_EPHEMERAL_RANGE},
        {"1024 20x\n", host::DEFAULT_EPHEMERAL_RANGE},
        {"", host::DEFAULT_EPHEMERAL_RANGE},
        {nullptr, host::DEFAULT_EPHEMERAL_RANGE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Without content no file is written, and the path below names a missing one.
        if (c.content) dir.write("range", c.content);
        EXPECT_EQ(get_ephemeral_port_range(dir / "range"), c.expected) << (c.content ? c.content : "<missing>");
    }
    // An unreadable file (a directory here) gives the default as well.
    TempDir dir;
    dir.mkdir("range");
    EXPECT_EQ(get_ephemeral_port_range(dir / "range"), host::DEFAULT_EPHEMERAL_RANGE);
}

TEST(DualStack, ZeroOrMissingMeansEnabled) {
    // The text has to be a single 0, with or without a line end. An empty file and 00 count as not
    // enabled, unlike a file that does not exist.
    const std::pair<const char*, bool> cases[] = {{"0\n", true}, {"0", true}, {"1\n", false}, {"", false}, {"00", false}};
    for (const auto& [content, expected] : cases) {
        TempDir dir;
        dir.write("bindv6only", content);
        EXPECT_EQ(check_ipv6_dual_stack(dir / "bindv6only"), expected) << content;
    }
    TempDir dir;
    EXPECT_TRUE(check_ipv6_dual_stack(dir / "missing"));
    // A file that exists but cannot be read fails the collector.
    dir.mkdir("bindv6only");
    EXPECT_THROW(check_ipv6_dual_stack(dir / "bindv6only"), std::exception);
}

TEST(ProtoKey, FamilyAndType) {
    EXPECT_EQ(host::detail::proto_key(AF_INET, SOCK_STREAM), "tcp");
    EXPECT_EQ(host::detail::proto_key(AF_INET, SOCK_DGRAM), "udp");
    EXPECT_EQ(host::detail::proto_key(AF_INET6, SOCK_STREAM), "tcp6");
    EXPECT_EQ(host::detail::proto_key(AF_INET6, SOCK_DGRAM), "udp6");
    // The type alone is not enough: a Unix stream socket shares SOCK_STREAM with TCP but has no
    // key.
    EXPECT_EQ(host::detail::proto_key(AF_UNIX, SOCK_STREAM), std::nullopt);
}

// ------------------------------------------------------------------ options

TEST(PortsOptions, FromConfigurationObject) {
    // An empty object, a null in place of the object and a null list all mean that no port is
    // monitored.
    EXPECT_TRUE(ListeningPortsOptions::from_json(Json::object()).monitored_ports.empty());
    EXPECT_TRUE(ListeningPortsOptions::from_json(nullptr).monitored_ports.empty());
    EXPECT_TRUE(ListeningPortsOptions::from_json(Json{{"monitored_ports", nullptr}}).monitored_ports.empty());
    EXPECT_EQ(ListeningPortsOptions::from_json(Json{{"monitored_ports", {22, 443}}}).monitored_ports,
              (std::vector<int64_t>{22, 443}));
    // Entries that are not whole numbers name no port.
    EXPECT_EQ(ListeningPortsOptions::from_json(Json::parse(R"J({"monitored_ports": [22, "443", 8080.0, 1.5, true, null, [1]]})J"))
                  .monitored_ports,
              (std::vector<int64_t>{22, 8080}));
}

TEST(PortsOptions, WrongShapesFailTheCallWithAMessage) {
    try {
        // The key lacks its final s. A misspelt option is refused by name, since ignoring it would
        // silently leave the port unmonitored.
        ListeningPortsOptions::from_json(Json{{"monitored_port", {22}}});
        FAIL() << "no error";
    } catch (const OptionError& e) {
        EXPECT_STREQ(e.what(), "listening_ports() got an unexpected option 'monitored_port'");
    }
    // The list itself must be an array. This is stricter than for its entries, where a wrong one
    // is merely skipped.
    for (const char* text : {R"J({"monitored_ports": "22"})J", R"J({"monitored_ports": 22})J", R"J({"monitored_ports": {"a": 1}})J"}) {
        EXPECT_THROW(ListeningPortsOptions::from_json(Json::parse(text)), OptionError) << text;
    }
}

// ------------------------------------------------------------------ tables

TEST(ProcNetTables, CapturedTablesDecodeAddressesPortsAndStates) {
    // The table text does not say which protocol it is for, so the kind passed here supplies
    // family and type of the records.
    auto tcp = parse_proc_net(test::read_fixture("host/inventory/proc/net/tcp"), SocketKind::tcp4);
    ASSERT_EQ(tcp.size(), 6u);
    EXPECT_EQ(tcp[0].address, "127.0.0.1");
    EXPECT_EQ(tcp[0].port, 22022);
    EXPECT_EQ(tcp[0].state, host::TCP_STATE_LISTEN);
    EXPECT_EQ(tcp[1].address, "0.0.0.0");
    EXPECT_EQ(tcp[1].port, 2024);
    // The parser keeps rows of every state it finds here; picking out the listeners happens later.
    EXPECT_EQ(tcp[2].state, 6);  // time-wait
    EXPECT_EQ(tcp[4].state, 1);  // established

    auto tcp6 = parse_proc_net(test::read_fixture("host/inventory/proc/net/tcp6"), SocketKind::tcp6);
    ASSERT_EQ(tcp6.size(), 6u);
    // An IPv4 address on an IPv6 socket keeps its mapped form and the IPv6 family.
    EXPECT_EQ(tcp6[0].address, "::ffff:127.0.0.1");
    EXPECT_EQ(tcp6[1].address, "::1");
    EXPECT_EQ(tcp6[2].address, "fd00::2");
    EXPECT_EQ(tcp6[0].family, AF_INET6);
    EXPECT_EQ(tcp6[0].type, SOCK_STREAM);

    auto udp = parse_proc_net(test::read_fixture("host/inventory/proc/net/udp"), SocketKind::udp4);
    ASSERT_EQ(udp.size(), 2u);
    EXPECT_EQ(udp[0].state, -1);  // UDP sockets carry no connection state
    EXPECT_EQ(udp[0].type, SOCK_DGRAM);

    EXPECT_EQ(decode_proc_net_address("00000000000000000000000000000000", AF_INET6), "::");
    // /proc/net prints an IPv4 address as one 32-bit number in the machine's byte order. On a
    // little-endian machine the bytes 7F 00 00 01 therefore read 0100007F.
    EXPECT_EQ(decode_proc_net_address("0100007F", AF_INET), "127.0.0.1");
    // A damaged row fails the whole table instead of being skipped. Here the address is not
    // hexadecimal; in the next check the row ends before the remote address and state.
    EXPECT_THROW(parse_proc_net("header\n   0: zz:0016 00000000:0000 0A\n", SocketKind::tcp4), std::runtime_error);
    EXPECT_THROW(parse_proc_net("header\n   0: 0100007F:0016\n", SocketKind::tcp4), std::runtime_error);
}

TEST(ProcNetTables, FallbackEnumerationKeepsListenersAndEveryUdpSocket) {
    // The false selects the tables under the given root instead of a netlink query.
    SocketSources src{test::fixture_path("host/inventory/proc"), false};
    auto all = host::detail::enumerate_connections(src);
    Json got = listening_ports_from(all, host::DEFAULT_EPHEMERAL_RANGE, true, {});
    EXPECT_EQ(got, Json::parse(R"J([
        [22022, "TCP (IPv4)", "127.0.0.1"],
        [2024, "TCP (IPv4)", "0.0.0.0"],
        [22023, "TCP (IPv6)", "::ffff:127.0.0.1"],
        [22022, "TCP (IPv6)", "::1"],
        [22024, "TCP (IPv6)", "fd00::2"],
        [22053, "UDP (IPv4)", "127.0.0.1"],
        [22053, "UDP (IPv6)", "::1"]])J"));
    // The connected UDP client socket sits in the ephemeral range; monitoring
    // its port brings it in, in enumeration order.
    ListeningPortsOptions o;
    // 45567 lies within the default range of 32768 to 60999, so it is absent from the list above.
    o.monitored_ports = {45567};
    got = listening_ports_from(all, host::DEFAULT_EPHEMERAL_RANGE, true, o);
    // Index 5 is the first place after the five TCP entries. The socket precedes 22053 because its
    // row comes first in the UDP table.
    EXPECT_EQ(got[5], Json::parse(R"J([45567, "UDP (IPv4)", "127.0.0.1"])J"));
    EXPECT_EQ(got.size(), 8u);
}

TEST(ProcNetTables, MissingIpv6TablesAndRefusedKindsAreLeftOut) {
    TempDir root;
    root.write("net/tcp", test::read_fixture("host/inventory/proc/net/tcp"));
    root.write("net/udp", test::read_fixture("host/inventory/proc/net/udp"));
    // There is no tcp6 or udp6 file yet. That is taken as a host without IPv6 and raises no error.
    auto got = host::detail::enumerate_connections({root.path(), false});
    EXPECT_EQ(got.size(), 4u);  // two listeners, two UDP sockets

    // A table that cannot be read for lack of permission costs only its kind.
    root.write("net/tcp6", test::read_fixture("host/inventory/proc/net/tcp6"));
    root.write("net/udp6", test::read_fixture("host/inventory/proc/net/udp6"));
    ::chmod((root / "net/tcp").c_str(), 0600);
    // The mode 0600 does not stop root, so the refusal has to be provoked as another user.
    auto out = test::run_as_nobody([&] {
        try {
            auto r = host::detail::enumerate_connections({root.path(), false});
            std::string s;
            for (const auto& x : r) s += std::to_string(x.port) + " ";
            return s;
        } catch (const std::exception& e) {
            // Sent back as text, so that an unexpected error shows up in the comparison below.
            return std::string("error: ") + e.what();
        }
    });
    if (!out) GTEST_SKIP() << "cannot run as an unprivileged user";
    // Three IPv6 listeners, then two IPv4 UDP sockets, then the IPv6 one. The 2024 listener is
    // missing, as its table was refused, while the kinds after it were still read.
    EXPECT_EQ(*out, "22023 22022 22024 45567 22053 22053 ");

    // The IPv4 TCP table missing is not a host without IPv6: that fails.
    ::unlink((root / "net/tcp").c_str());
    EXPECT_THROW(host::detail::enumerate_connections({root.path(), false}), std::system_error);
}

// ------------------------------------------------------------------ real sockets

class OwnSocket {
public:
    // Binds a socket and records the port it really got, which matters when 0 is passed and the
    // kernel chooses. After a failure ok is false and port stays 0, so callers must test ok first.
    OwnSocket(int family, int type, const char* addr, int port) {
        fd = test::bind_socket(family, type, addr, port);
        ok = fd >= 0;
        if (!ok) return;
        sockaddr_storage bound{};
        socklen_t blen = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
        // The parameter hides the member of the same name, hence this->. The port field comes in
        // network byte order.
        this->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    ~OwnSocket() {
        if (fd >= 0) ::close(fd);
    }
    // Open to the test, which swaps in another descriptor; the destructor closes whichever one is
    // held at the end.
    int fd = -1;
    int port = 0;
    bool ok = false;
};

// Counts full matches of port, label and address. A count, unlike a yes or no, also shows an entry
// that is listed twice.
int count_entries(const Json& ports, int port, const std::string& label, const std::string& address) {
    int n = 0;
    for (const auto& e : ports) {
        if (e[0] == port && e[1] == label && e[2] == address) ++n;
    }
    return n;
}

TEST(ListeningPortsLive, OwnSocketsThroughNetlinkAndTheFallbackAlike) {
    // Ports below the ephemeral range, picked per process to stay clear of
    // parallel test runs.
    const int base = 21000 + (::getpid() % 4000) * 2;
    // base is an even number from 21000 to 28998 (21000 + 3999 * 2). TCP uses base and UDP base +
    // 1, so two runs with different bases do not share a port.
    OwnSocket tcp4(AF_INET, SOCK_STREAM, "127.0.0.1", base);
    OwnSocket tcp6(AF_INET6, SOCK_STREAM, "::1", base);
    OwnSocket udp4(AF_INET, SOCK_DGRAM, "127.0.0.1", base + 1);
    OwnSocket udp6(AF_INET6, SOCK_DGRAM, "::1", base + 1);
    if (!tcp4.ok || !tcp6.ok || !udp4.ok || !udp6.ok) GTEST_SKIP() << "ports " << base << " busy";
    // An established connection to the listener: its accepted end shares
    // the listener's port and must not be listed.
    OwnSocket client(AF_INET, SOCK_STREAM, "127.0.0.1", 0);
    ::close(client.fd);
    // Takes the place of the descriptor just closed, and the object closes it in the end. It is
    // not bound, so connect() picks its local port.
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(base));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The accepted end has base as its local port too, but is established, not listening.
    int accepted = ::accept(tcp4.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // A listener inside the ephemeral range, on a port the kernel picks.
    OwnSocket high(AF_INET, SOCK_STREAM, "127.0.0.1", 0);
    ASSERT_TRUE(high.ok);
    const auto range = get_ephemeral_port_range();
    // A precondition for the checks on this port: outside the range it would be listed anyway, and
    // its absence would prove nothing.
    ASSERT_TRUE(high.port >= range.first && high.port <= range.second);

    Json ours = listening_ports();
    // Exactly one: the listener is there, and the accepted end on the same port is not.
    EXPECT_EQ(count_entries(ours, base, "TCP (IPv4)", "127.0.0.1"), 1) << ours.dump();
    EXPECT_EQ(count_entries(ours, base, "TCP (IPv6)", "::1"), 1);
    EXPECT_EQ(count_entries(ours, base + 1, "UDP (IPv4)", "127.0.0.1"), 1);
    EXPECT_EQ(count_entries(ours, base + 1, "UDP (IPv6)", "::1"), 1);
    // The kernel's port is hidden by the range rule here, and appears once it is monitored below.
    EXPECT_EQ(count_entries(ours, high.port, "TCP (IPv4)", "127.0.0.1"), 0);
    ListeningPortsOptions o;
    o.monitored_ports = {high.port};
    EXPECT_EQ(count_entries(listening_ports(o), high.port, "TCP (IPv4)", "127.0.0.1"), 1);

    // The netlink answer and the /proc/net tables list the same sockets.
    auto key = [](const std::vector<SocketRecord>& v) {
        // One string per socket, made from all fields of the record, so that readings in a
        // different order can be compared.
        std::multiset<std::string> s;
        for (const auto& r : v) s.insert(std::to_string(r.family) + r.address + ":" + std::to_string(r.port) + "/" +
                                         std::to_string(r.type) + "/" + std::to_string(r.state));
        return s;
    };
    auto via_netlink = key(host::detail::enumerate_connections({"/proc", true}));
    auto via_proc = key(host::detail::enumerate_connections({"/proc", false}));
    // The second netlink reading comes after the tables on purpose: a socket seen on both sides of
    // that reading can be expected in it.
    auto again = key(host::detail::enumerate_connections({"/proc", true}));
    // Other programs may open or close sockets meanwhile: what both netlink
    // readings saw, the tables saw too.
    for (const auto& s : via_netlink) {
        if (again.count(s)) {
            EXPECT_TRUE(via_proc.count(s)) << s;
        }
    }
    // The loop above would also pass with nothing to compare, so one known socket is looked up
    // directly. The key reads: family 2 (AF_INET), address, port, type 1 (SOCK_STREAM), state 10
    // (listening).
    EXPECT_TRUE(via_proc.count("2127.0.0.1:" + std::to_string(base) + "/1/10"));
    ::close(accepted);
}

// Netlink messages as the kernel lays them out, for the reply parser.
class DiagBuffer {
public:
    DiagBuffer& socket(uint32_t seq, int family, const char* address, uint16_t port, uint8_t state) {
        inet_diag_msg m{};
        m.idiag_family = static_cast<uint8_t>(family);
        m.idiag_state = state;
        // The kernel gives ports in network byte order, and the parser has to turn them back.
        m.id.idiag_sport = htons(port);
        inet_pton(family, address, m.id.idiag_src);
        return add(seq, SOCK_DIAG_BY_FAMILY, &m, sizeof m);
    }
    DiagBuffer& done(uint32_t seq) {
        int zero = 0;
        return add(seq, NLMSG_DONE, &zero, sizeof zero);
    }
    // The error is passed as the kernel sends it, a negative errno. A smaller payload cuts the
    // message short, down to less than the number itself.
    DiagBuffer& error(uint32_t seq, int error, std::size_t payload = sizeof(nlmsgerr)) {
        nlmsgerr e{};
        e.error = error;
        return add(seq, NLMSG_ERROR, &e, payload);
    }
    // Appends one message. The header carries the true length, while the buffer grows by the
    // length rounded up to 4, so that the next header starts aligned. A payload of 2 bytes gives a
    // length of 16 + 2 = 18 and takes up 20.
    DiagBuffer& add(uint32_t seq, uint16_t type, const void* payload, std::size_t size) {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        // Noted before the buffer grows: this is where the new header goes.
        std::size_t at = bytes.size();
        bytes.resize(at + NLMSG_ALIGN(h.nlmsg_len));
        std::memcpy(bytes.data() + at, &h, sizeof h);
        std::memcpy(bytes.data() + at + NLMSG_HDRLEN, payload, size);
        return *this;
    }
    std::vector<uint64_t> aligned() const {  // the bytes, aligned for nlmsghdr
        // Rounded up to whole words, so 20 bytes take 3 words. The parser must be given
        // bytes.size() as the length, not the size of this padded copy.
        std::vector<uint64_t> out((bytes.size() + 7) / 8);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    std::vector<char> bytes;
};

TEST(NetlinkReply, MessagesOfTheRequestBecomeSocketsUntilDoneOrError) {
    struct Case {
        const char* name;
        DiagBuffer buffer;
        SocketKind kind;
        DiagReply outcome;
        std::vector<std::string> sockets;  // "address port state"
        int err;
    };
    // The request number is 7 throughout. Messages numbered 6 are passed over, and their end mark
    // does not end the walk. UDP sockets lose their state (7 becomes -1). An error arrives as
    // -EPERM and is reported as EPERM; one that is cut short or out of range becomes EIO.
    const Case cases[] = {
        {"two listeners, then the end",
         DiagBuffer().socket(7, AF_INET, "127.0.0.1", 8080, 10).socket(7, AF_INET, "0.0.0.0", 22, 10).done(7),
         SocketKind::tcp4, DiagReply::done, {"127.0.0.1 8080 10", "0.0.0.0 22 10"}, 0},
        {"the dump goes on in the next buffer", DiagBuffer().socket(7, AF_INET6, "::1", 53, 7),
         SocketKind::udp6, DiagReply::more, {"::1 53 -1"}, 0},
        {"an earlier request's messages are skipped",
         DiagBuffer().socket(6, AF_INET, "10.0.0.1", 1, 10).done(6).socket(7, AF_INET, "10.0.0.2", 2, 10).done(7),
         SocketKind::tcp4, DiagReply::done, {"10.0.0.2 2 10"}, 0},
        {"a socket without a local port has no address", DiagBuffer().socket(7, AF_INET, "1.2.3.4", 0, 7).done(7),
         SocketKind::udp4, DiagReply::done, {" 0 -1"}, 0},
        {"a short message is skipped",
         DiagBuffer().add(7, SOCK_DIAG_BY_FAMILY, "abcd", 4).socket(7, AF_INET, "127.0.0.1", 9, 10).done(7),
         SocketKind::tcp4, DiagReply::done, {"127.0.0.1 9 10"}, 0},
        {"refused", DiagBuffer().error(7, -EPERM), SocketKind::tcp4, DiagReply::error, {}, EPERM},
        {"an error too short to hold its number", DiagBuffer().error(7, -EPERM, 2), SocketKind::tcp4,
         DiagReply::error, {}, EIO},
        {"an error that is no errno", DiagBuffer().error(7, 1 << 30), SocketKind::tcp4, DiagReply::error, {}, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a variable because the parser reads straight from this memory.
        auto words = c.buffer.aligned();
        std::vector<SocketRecord> found;
        int err = 0;
        EXPECT_EQ(parse_diag_reply(reinterpret_cast<const char*>(words.data()), c.buffer.bytes.size(), 7, c.kind,
                                   found, err),
                  c.outcome);
        std::vector<std::string> got;
        for (const auto& r : found) got.push_back(r.address + " " + std::to_string(r.port) + " " + std::to_string(r.state));
        EXPECT_EQ(got, c.sockets);
        EXPECT_EQ(err, c.err);
    }
    // A buffer cut inside a message ends the walk there.
    DiagBuffer two = DiagBuffer().socket(7, AF_INET, "127.0.0.1", 1, 10).socket(7, AF_INET, "127.0.0.1", 2, 10);
    auto words = two.aligned();
    std::vector<SocketRecord> found;
    int err = 0;
    // Ten bytes short, the second message no longer holds the length its header states. It is
    // dropped, the first one is kept, and the outcome is more, as no end mark was seen.
    EXPECT_EQ(parse_diag_reply(reinterpret_cast<const char*>(words.data()), two.bytes.size() - 10, 7,
                               SocketKind::tcp4, found, err),
              DiagReply::more);
    EXPECT_EQ(found.size(), 1u);
}

TEST(ListeningPortsLive, NetlinkAsksForListenersOnly) {
    std::vector<SocketRecord> out;
    int err = 0;
    // The error number is printed on failure, since the return value says only that the query did
    // not work.
    ASSERT_TRUE(diag_sockets(SocketKind::tcp4, out, err)) << err;
    // The states are checked on the raw answer, before any port rule is applied, so other TCP
    // sockets must already be absent here.
    for (const auto& r : out) EXPECT_EQ(r.state, host::TCP_STATE_LISTEN);
}

}  // namespace
}  // namespace qv
