// Network interfaces: the counters table, the loopback and working-interface
// rules, and the live interface table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/network.h"
#include "host_b_support.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

TEST(NetDev, CapturedTable) {
    auto c = parse_net_dev(test::read_text(test::fixture_path("net_dev.txt")));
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
    for (const auto& [name, loop] : cases) EXPECT_EQ(_is_loopback(name), loop) << name;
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
        {"br-port", {true, true}},    // only a link-layer address: still an address
        {"tun0", {true, false}},      // no address of any kind
        {"wlan0", {true, true}},      // working
    };                                // "gone": no longer in the table
    EXPECT_THAT(working_interfaces({"lo", "eth0", "eth1", "br-port", "tun0", "gone", "wlan0"}, links),
                ElementsAre("eth0", "br-port", "wlan0"));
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
        EXPECT_FALSE(_is_loopback(one.begin().key()));
        EXPECT_EQ(one.begin().value().size(), 8u);
    }
    auto links = read_link_states();
    ASSERT_TRUE(links.count("lo"));
    EXPECT_TRUE(links["lo"].up);
    EXPECT_TRUE(links["lo"].has_address);
    EXPECT_EQ(interfaces().size(), got.size());
}

}  // namespace
}  // namespace qv
