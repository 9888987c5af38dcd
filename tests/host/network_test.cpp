// needs: linux psutil fork
// Network interfaces: the counters table, the loopback and working-interface
// rules, and the live interface table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/subprocess_utils.h"
#include "host/network.h"
#include "inventory_support.h"

#include <algorithm>

namespace qv {
namespace {

using ::testing::ElementsAre;

TEST(NetDev, CapturedTable) {
    auto c = parse_net_dev(test::read_fixture("host/inventory/net_dev.txt"));
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].name, "lo");
    EXPECT_EQ(c[3].name, "eth0");
    EXPECT_EQ(c[3].bytes_recv, 23038872u);
    EXPECT_EQ(c[3].packets_recv, 751u);
    EXPECT_EQ(c[3].bytes_sent, 30655u);
    EXPECT_EQ(c[3].packets_sent, 360u);
}

TEST(NetDev, FieldPositionsAndMalformedLines) {
    const std::string header = "Inter-|   Receive\n face |bytes\n";
    // Every column distinct, and a name glued to its first number.
    auto c = parse_net_dev(header + "veth-a:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].name, "veth-a");
    const uint64_t got[] = {c[0].bytes_sent, c[0].bytes_recv, c[0].packets_sent, c[0].packets_recv,
                            c[0].errin,      c[0].errout,     c[0].dropin,       c[0].dropout};
    EXPECT_THAT(got, ElementsAre(9, 1, 10, 2, 3, 11, 4, 12));
    for (const char* bad : {"eth0 1 2 3\n", "eth0: 1 2 3\n", "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n",
                            "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n"}) {
        EXPECT_THROW(parse_net_dev(header + bad), std::runtime_error) << bad;
    }
}

TEST(Interfaces, LoopbackNames) {
    const std::pair<const char*, bool> cases[] = {{"lo", true},   {"LOOPBACK0", true},
                                                  {"Loopback Pseudo-Interface 1", true},
                                                  {"lo0", false}, {"Lo", false},
                                                  {"eth0", false}, {"loop", false}};
    for (const auto& [name, loop] : cases) EXPECT_EQ(host::detail::is_loopback(name), loop) << name;
}

TEST(Interfaces, WorkingInterfacesAndTheirCounters) {
    std::vector<InterfaceCounters> counters;
    for (const char* n : {"lo", "eth0", "eth1", "br-port", "tun0", "gone", "wlan0"}) {
        InterfaceCounters c;
        c.name = n;
        c.bytes_recv = counters.size() + 100;
        counters.push_back(c);
    }
    LinkStates links = {
        {"lo", {true, true}},         // loopback
        {"eth0", {true, true}},       // working
        {"eth1", {false, true}},      // down
        {"br-port", {true, false}},   // only a link-layer address: no address
        {"tun0", {true, true}},       // an address and no link layer
        {"wlan0", {true, true}},      // working
    };                                // "gone": no longer in the table
    EXPECT_THAT(working_interfaces({"lo", "eth0", "eth1", "br-port", "tun0", "gone", "wlan0"}, links),
                ElementsAre("eth0", "tun0", "wlan0"));
    Json got = network_from(counters, links);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 1u);
    EXPECT_EQ(got[0]["eth0"], Json::parse(R"J({"bytes_sent": 0, "bytes_recv": 101, "packets_sent": 0,
        "packets_recv": 0, "errin": 0, "errout": 0, "dropin": 0, "dropout": 0})J"));
    EXPECT_TRUE(got[2].contains("wlan0"));
    EXPECT_EQ(network_from(counters, {}), Json::array());
}

TEST(InterfacesLive, LoopbackIsNeverReported) {
    Json got = network();
    ASSERT_TRUE(got.is_array());
    for (const auto& one : got) {
        ASSERT_EQ(one.size(), 1u);
        EXPECT_FALSE(host::detail::is_loopback(one.begin().key()));
        EXPECT_EQ(one.begin().value().size(), 8u);
    }
    auto links = read_link_states();
    ASSERT_TRUE(links.count("lo"));
    EXPECT_TRUE(links["lo"].up);
    EXPECT_TRUE(links["lo"].has_address);
    EXPECT_EQ(interfaces().size(), got.size());
}

// Runs `body` in a child process inside a network namespace of its own;
// nullopt when no namespace can be made (not root, no support).
std::optional<std::string> in_private_netns(const std::function<std::string()>& body) {
    return test::run_in_child([] { return ::unshare(CLONE_NEWNET) == 0; }, body);
}

// Interfaces in every state the rules tell apart, on a real kernel, in a
// namespace of their own: a connected veth pair (one end with an address,
// one with only its link-layer address), a veth whose peer is down (no
// carrier), the down peer, a tun device nobody attached, and loopback. psutil,
// where installed, is asked in the same namespace.
TEST(InterfacesLive, StatesInAPrivateNamespaceAgreeWithPsutil) {
    auto out = in_private_netns([] {
        RunOptions o;
        o.timeout = 20.0;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
            {"ip", "link", "add", "w0", "type", "veth", "peer", "name", "w1"},
            {"ip", "tuntap", "add", "dev", "t0", "mode", "tun"},
            {"ip", "addr", "add", "10.9.9.1/24", "dev", "v1"},
            // v0 keeps only its link-layer address, as a bridge port does.
            {"sysctl", "-q", "-w", "net.ipv6.conf.v0.disable_ipv6=1"},
            {"ip", "link", "set", "v0", "up"},
            {"ip", "link", "set", "v1", "up"},
            {"ip", "link", "set", "w0", "up"},
            {"ip", "link", "set", "t0", "up"},
        };
        for (const auto& cmd : steps) {
            auto r = run_command(cmd, o);
            if (!r.ok()) return "setup failed: " + cmd[1] + " " + cmd[2] + " " + cmd[3] + ": " + r.err + r.error;
        }
        Json result = {{"ours", Json::array()}, {"psutil", nullptr}};
        for (const auto& one : network()) result["ours"].push_back(one.begin().key());
        auto py = run_command({"/usr/bin/python3", "-c",
                               "import json, psutil, socket\n"
                               "ip = (socket.AF_INET, socket.AF_INET6)\n"
                               "names = [n for n, s in psutil.net_if_stats().items() if s.isup and n != 'lo'"
                               " and any(a.family in ip for a in psutil.net_if_addrs().get(n, []))]\n"
                               "print(json.dumps(names))"},
                              o);
        if (py.ok()) result["psutil"] = Json::parse(py.out);
        return result.dump();
    });
    if (!out) GTEST_SKIP() << "cannot make a network namespace";
    ASSERT_EQ(out->rfind("setup failed", 0), std::string::npos) << *out;
    Json got = Json::parse(*out);
    // /proc/net/dev lists v1 before v0 (newest first within a pair).
    std::vector<std::string> ours = got["ours"];
    std::sort(ours.begin(), ours.end());
    EXPECT_THAT(ours, ElementsAre("v1"));
    RunOptions o;
    o.timeout = 20.0;
    const bool have_psutil = run_command({"/usr/bin/python3", "-c", "import psutil"}, o).ok();
    EXPECT_EQ(got["psutil"].is_null(), !have_psutil);
    if (have_psutil) {
        EXPECT_EQ(got["psutil"], got["ours"]);
    }
}

}  // namespace
}  // namespace qv
