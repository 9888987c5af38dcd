// The command layer: arguments of a target, error classes of a tool run, the
// private configuration that carries the secrets, and the output parsers.
#include <gtest/gtest.h>

#include <filesystem>

#include "snmp/snmp.h"
#include "snmp/snmp_command.h"
#include "core/text.h"
#include "support/fixtures.h"

namespace qv {
namespace {

using Args = std::vector<std::string>;
using snmp::IF_TABLE_PREFIX;
using snmp::IF_XTABLE_PREFIX;
using snmp::IFTABLE_COLUMNS;
using snmp::IFXTABLE_COLUMNS;
using snmp::detail::parse_table;

std::string fixture(const std::string& name) {
    return test::read_fixture("snmp/" + name);
}

// One target with what is expected of it. When error is set, the test compares the error record
// and does not look at args or config.
struct BaseArgsCase {
    const char* name;
    Json target;
    Args args;           // after "-t 5 -r 1 -On"
    std::string config;  // private configuration lines
    std::string error;   // "unknown" record's message, empty for none
};

TEST(SnmpBaseArgs, TargetsGiveTheirArgumentsAndKeepSecretsOffTheCommandLine) {
    // An IPv6 address gets brackets only when a port follows, since its own colons would otherwise
    // run into the port. A port given as the text "161" is written out. In the configuration a
    // quote and a backslash each get a backslash in front, so a"b\c d becomes "a\"b\\c d". A pass
    // phrase line appears only when the level uses it: auth_no_priv writes no privacy line even
    // though a privacy password is given. The word authPriv is not one of the accepted level names
    // and ends as noAuthNoPriv.
    const std::vector<BaseArgsCase> cases = {
        {"ip only", {{"ip", "10.0.0.5"}}, {"-v2c", "10.0.0.5"}, "defCommunity \"tundra\"\n", ""},
        {"no ip", Json::object(), {"-v2c", "127.0.0.1"}, "defCommunity \"tundra\"\n", ""},
        {"port number", {{"ip", "10.0.0.5"}, {"port", 1161}, {"community", "c1"}},
         {"-v2c", "10.0.0.5:1161"}, "defCommunity \"c1\"\n", ""},
        {"port text 161", {{"ip", "10.0.0.5"}, {"port", "161"}}, {"-v2c", "10.0.0.5:161"}, "defCommunity \"tundra\"\n", ""},
        {"ipv6 with port", {{"ip", "::1"}, {"port", 1161}}, {"-v2c", "[::1]:1161"}, "defCommunity \"tundra\"\n", ""},
        {"ipv6 default port", {{"ip", "fe80::1"}}, {"-v2c", "fe80::1"}, "defCommunity \"tundra\"\n", ""},
        {"quotes in community", {{"community", "a\"b\\c d"}}, {"-v2c", "127.0.0.1"},
         "defCommunity \"a\\\"b\\\\c d\"\n", ""},
        {"v3 auth_priv md5",
         {{"version", "v3"}, {"username", "mon"}, {"security_level", "auth_priv"}, {"auth_protocol", "md5"},
          {"auth_password", "authpass123"}, {"priv_password", "privpass123"}},
         {"-v3", "-l", "authPriv", "-u", "mon", "-a", "MD5", "-x", "AES", "127.0.0.1"},
         "defAuthPassphrase \"authpass123\"\ndefPrivPassphrase \"privpass123\"\n", ""},
        {"v3 auth_no_priv des ignored",
         {{"version", "v3"}, {"username", "mon"}, {"security_level", "auth_no_priv"}, {"auth_password", "authpass123"},
          {"priv_protocol", "des"}, {"priv_password", "privpass123"}},
         {"-v3", "-l", "authNoPriv", "-u", "mon", "-a", "SHA", "127.0.0.1"}, "defAuthPassphrase \"authpass123\"\n", ""},
        {"v3 auth_priv des", {{"version", "v3"}, {"username", "mon"}, {"security_level", "auth_priv"}, {"priv_protocol", "des"}},
         {"-v3", "-l", "authPriv", "-u", "mon", "-a", "SHA", "-x", "DES", "127.0.0.1"},
         "defAuthPassphrase \"\"\ndefPrivPassphrase \"\"\n", ""},
        {"v3 tool's own level word",
         {{"version", "v3"}, {"username", "mon"}, {"security_level", "authPriv"}, {"auth_password", "authpass123"}},
         {"-v3", "-l", "noAuthNoPriv", "-u", "mon", "127.0.0.1"}, "", ""},
        {"v1", {{"version", "v1"}}, {}, "", "Unsupported SNMP version: v1"},
        {"v3 without user", {{"version", "v3"}, {"username", ""}}, {}, "", "Missing username for SNMPv3"},
        {"community line break", {{"community", "x\nmibs +ALL"}}, {}, "", "SNMP community holds a line break or NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnmpBaseArgs r = snmp::detail::build_base_args(c.target);
        if (!c.error.empty()) {
            ASSERT_TRUE(r.error.has_value());
            // Comparing the whole record also proves that it holds no fields besides type and
            // message.
            EXPECT_EQ(r.error->to_json(), (Json{{"type", "unknown"}, {"message", c.error}}));
            continue;
        }
        ASSERT_FALSE(r.error.has_value()) << r.error->message;
        // These five arguments are the same for every target; they come from the default time-out
        // of 5 and 1 retry.
        Args expected = {"-t", "5", "-r", "1", "-On"};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(r.args, expected);
        // The private configuration is compared exactly, because the secrets must turn up there
        // and, by the comparison above, not among the arguments.
        EXPECT_EQ(r.private_config, c.config);
    }
}

// The address, port and version settings: names pass on to the tool, which
// resolves them; refused is only what the tool could read as an option or
// what holds a blank or a control character.
TEST(SnmpBaseArgs, AddressPortAndVersionSettings) {
    struct Case {
        const char* name;
        Json target;
        std::string address;  // the last argument, empty when refused
        std::string error;    // the "unknown" record's message when refused
    };
    // The check works on characters, not on bytes: c3 bc is a letter and passes, while c2 85 is a
    // control character and is refused. The literal is split after \xbc because the following "c"
    // would be read as one more hex digit. The NUL cases give a length of 3, as the string would
    // otherwise end at the NUL. Among the ports, the numbers 161 and 161.0 equal the default and
    // add no suffix, while 1161.0 is written as 1161 and 161.5 is refused.
    const std::vector<Case> cases = {
        {"host name", {{"ip", "switch1.example"}}, "switch1.example", ""},
        {"localhost", {{"ip", "localhost"}}, "localhost", ""},
        {"host name with port", {{"ip", "switch1.example"}, {"port", 1161}}, "switch1.example:1161", ""},
        {"name with non-ASCII letters", {{"ip", "k\xc3\xbc" "che.example"}}, "k\xc3\xbc" "che.example", ""},
        {"ipv4", {{"ip", "10.0.0.5"}}, "10.0.0.5", ""},
        {"ipv6 with port", {{"ip", "::1"}, {"port", 1161}}, "[::1]:1161", ""},
        {"leading dash", {{"ip", "-oIfoo"}}, "", "Invalid SNMP target address: -oIfoo"},
        {"leading dash with port", {{"ip", "-Cc"}, {"port", 1161}}, "", "Invalid SNMP target address: -Cc"},
        {"blank", {{"ip", "switch1 -c x"}}, "", "Invalid SNMP target address: switch1 -c x"},
        {"tab", {{"ip", "switch1\t"}}, "", "Invalid SNMP target address: switch1\t"},
        {"line break", {{"ip", "a\nb"}}, "", "Invalid SNMP target address: a\nb"},
        {"NUL", {{"ip", std::string("a\0b", 3)}}, "", "Invalid SNMP target address: " + std::string("a\0b", 3)},
        {"DEL", {{"ip", "a\x7f"}}, "", "Invalid SNMP target address: a\x7f"},
        {"C1 control", {{"ip", "a\xc2\x85"}}, "", "Invalid SNMP target address: a\xc2\x85"},
        {"empty", {{"ip", ""}}, "", "Invalid SNMP target address: "},
        {"port 161", {{"ip", "10.0.0.5"}, {"port", 161}}, "10.0.0.5", ""},
        {"port 161.0", {{"ip", "10.0.0.5"}, {"port", 161.0}}, "10.0.0.5", ""},
        {"port 1161.0", {{"ip", "10.0.0.5"}, {"port", 1161.0}}, "10.0.0.5:1161", ""},
        {"port text 161", {{"ip", "10.0.0.5"}, {"port", "161"}}, "10.0.0.5:161", ""},
        {"port unsigned", {{"ip", "10.0.0.5"}, {"port", uint64_t{18446744073709551615u}}}, "10.0.0.5:18446744073709551615",
         ""},
        {"port with fraction", {{"ip", "10.0.0.5"}, {"port", 161.5}}, "", "Invalid SNMP port: 161.5"},
        {"port boolean", {{"ip", "10.0.0.5"}, {"port", true}}, "", "Invalid SNMP port: true"},
        {"version null", {{"ip", "10.0.0.5"}, {"version", nullptr}}, "10.0.0.5", ""},
        {"version number", {{"version", 3}}, "", "Unsupported SNMP version: 3"},
        {"version decimal", {{"version", 2.0}}, "", "Unsupported SNMP version: 2.0"},
        {"version boolean", {{"version", true}}, "", "Unsupported SNMP version: true"},
        {"version list", {{"version", {"v2c"}}}, "", "Unsupported SNMP version: [\"v2c\"]"},
        {"version v1", {{"version", "v1"}}, "", "Unsupported SNMP version: v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SnmpBaseArgs r = snmp::detail::build_base_args(c.target);
        if (!c.error.empty()) {
            // The streamed text is evaluated only when the assertion fails, which is when no error
            // was set and there are arguments to show.
            ASSERT_TRUE(r.error.has_value()) << r.args.back();
            EXPECT_EQ(r.error->to_json(), (Json{{"type", "unknown"}, {"message", c.error}}));
            // A refused target leaves no arguments at all, so a caller that missed the error would
            // have no half-built command line to run.
            EXPECT_TRUE(r.args.empty());
            continue;
        }
        ASSERT_FALSE(r.error.has_value()) << r.error->message;
        // Targets without a version, and with a null one, both end as -v2c. The address with its
        // optional port is the last argument.
        EXPECT_EQ(r.args, (Args{"-t", "5", "-r", "1", "-On", "-v2c", c.address}));
    }
}

TEST(SnmpBaseArgs, SettingsGiveTheTimeoutsAndTheDefaultCommunity) {
    SnmpSettings settings;
    // The values differ from the defaults of 5 and 1, so the test can tell that they are really
    // used. Zero retries must arrive as "0" and not fall back to the default.
    settings.snmp_timeout = 1;
    settings.snmp_retries = 0;
    settings.default_community = "public";
    SnmpBaseArgs r = snmp::detail::build_base_args(Json::object(), settings);
    EXPECT_EQ(r.args, (Args{"-t", "1", "-r", "0", "-On", "-v2c", "127.0.0.1"}));
    EXPECT_EQ(r.private_config, "defCommunity \"public\"\n");
}

TEST(SnmpNumericOid, OnlyDottedDecimalPasses) {
    // One leading dot is allowed, and a single number without dots is an OID too.
    for (const char* ok : {"1.3.6.1.2.1.1.5.0", ".1.3.6", "1"}) EXPECT_TRUE(is_numeric_oid(ok)) << ok;
    // An empty part, a trailing dot, a second leading dot, a letter or a blank each refuse the
    // text. "-Ir" matters most, since a tool would read it as an option.
    for (const char* bad : {"", ".", "-Ir", "1..3", "1.3.", "sysName.0", "1.3 -c x", "..1.3"})
        EXPECT_FALSE(is_numeric_oid(bad)) << bad;
}

TEST(SnmpParseLine, LinesGiveOidAndValue) {
    // Three outcomes are kept apart: no oid means the line holds no variable, an oid without a
    // value means that the device has none for it, and an empty value is a real empty string.
    struct Case {
        const char* line;
        std::optional<std::string> oid;  // none: no variable
        std::optional<std::string> value;
    };
    // For Timeticks the number in brackets counts, so "(48945) 0:08:09.45" gives 48945. Just the
    // first type word is removed, which leaves "Float: 1.5" of an Opaque value. "STRING:" with
    // nothing behind it stays as it is, and "a=b" is no variable because the blanks around the
    // equals sign are missing.
    const std::vector<Case> cases = {
        {".1.3.6.1.2.1.1.3.0 = Timeticks: (48945) 0:08:09.45", "1.3.6.1.2.1.1.3.0", "48945"},
        {".1.3.6.1.2.1.1.5.0 = STRING: \"core-sw1\"", "1.3.6.1.2.1.1.5.0", "core-sw1"},
        {".1.3.6.1.2.1.1.5.0 = STRING: core-sw1", "1.3.6.1.2.1.1.5.0", "core-sw1"},
        {"  ..1.3.6 = INTEGER: up(1)  ", "1.3.6", "up(1)"},
        {".1.3.6 = STRING:", "1.3.6", "STRING:"},
        {".1.3.6.1.2.1.31.1.1.1.18.1 = \"\"", "1.3.6.1.2.1.31.1.1.1.18.1", ""},
        {".1.3.6 = No Such Object available on this agent at this OID", "1.3.6", std::nullopt},
        {".1.3.6 = No more variables left in this MIB View (It is past the end of the MIB tree)", "1.3.6",
         std::nullopt},
        {".1.3.6 = Hex-STRING: BA F5 A1 6E BF 98 ", "1.3.6", "BA F5 A1 6E BF 98"},
        {".1.3.6 = OID: .1.3.6.1.4.1.8072.3.2.10", "1.3.6", ".1.3.6.1.4.1.8072.3.2.10"},
        {".1.3.6 = Opaque: Float: 1.5", "1.3.6", "Float: 1.5"},
        {".1.3.6 = Timeticks: 12", "1.3.6", "12"},
        {"uplink to core\"", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"a=b", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = snmp::detail::parse_snmp_line(c.line);
        // Checked before the fields are read, because both optionals have to hold a value for the
        // comparison of the oid.
        ASSERT_EQ(parsed.has_value(), c.oid.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->oid, *c.oid);
        EXPECT_EQ(parsed->value, c.value);
    }
}

TEST(SnmpConverters, StatusSpeedAndCounters) {
    // A status is stored as one less than SNMP gives it, so 1 becomes 0 and 7 becomes 6. Input of
    // 0 or below stays at 0 rather than going negative.
    EXPECT_EQ(snmp_status("1"), Json(0));
    EXPECT_EQ(snmp_status("2"), Json(1));
    EXPECT_EQ(snmp_status("7"), Json(6));
    EXPECT_EQ(snmp_status("0"), Json(0));
    EXPECT_EQ(snmp_status("-4"), Json(0));
    // A status printed with its label is not a number and gives nothing.
    EXPECT_EQ(snmp_status("up(1)"), std::nullopt);
    EXPECT_EQ(snmp_megabits("1000"), Json(1000000000));
    // The factor of 1000000 would make this about 10 to the power of 23, which does not fit 64
    // bits, so the result is empty instead of wrapped.
    EXPECT_EQ(snmp_megabits("99999999999999999"), std::nullopt);
    EXPECT_EQ(snmp_integer("+5"), Json(5));
    EXPECT_EQ(snmp_integer("-5"), Json(-5));
    // This is the largest unsigned 64-bit value. The next line adds one and must be refused, not
    // wrapped to 0.
    EXPECT_EQ(snmp_integer("18446744073709551615"), Json(18446744073709551615ULL));
    EXPECT_EQ(snmp_integer("18446744073709551616"), std::nullopt);
    for (const char* bad : {"", "+", "+-1", "1.5", "1e3", " 1", "0x10"}) EXPECT_EQ(snmp_integer(bad), std::nullopt) << bad;
}

TEST(SnmpParseTable, RealInterfaceTableFillsMetaAndCounters) {
    SnmpIndexedRecords interfaces, counters;
    // True means that each line of the walk had a value. The last argument is the map for 64-bit
    // counters, which this table is read without.
    EXPECT_TRUE(parse_table(fixture("iftable_walk.txt"), IF_TABLE_PREFIX, IFTABLE_COLUMNS, interfaces, counters, nullptr));
    EXPECT_EQ(interfaces.order(), (std::vector<int64_t>{1, 2, 3, 4}));
    // The records are compared as objects here, so the order of their fields plays no part; the
    // counter check further down compares text and does fix the order.
    EXPECT_EQ(*interfaces.find(1),
              (Json{{"if_index", 1}, {"if_type", 24}, {"if_admin_status", 0}, {"if_oper_status", 0}}));
    EXPECT_EQ(*interfaces.find(2),
              (Json{{"if_index", 2}, {"if_type", 6}, {"if_admin_status", 1}, {"if_oper_status", 1}}));
    // Counters in arrival order, straight from the walk.
    EXPECT_EQ(counters.find(4)->dump(),
              R"({"if_index":4,"bytes_in":120634551,"packets_in":3361,"discards_in":0,"errors_in":0,)"
              R"("bytes_out":151537,"packets_out":1784,"discards_out":0,"errors_out":0})");
}

TEST(SnmpParseTable, LabelsSubIndicesAndOtherPrefixesAreSkipped) {
    SnmpIndexedRecords interfaces, counters;
    // The return value is not checked here, since this test is about which cells are kept.
    parse_table(fixture("switch_iftable_walk.txt"), IF_TABLE_PREFIX, IFTABLE_COLUMNS, interfaces, counters, nullptr);
    // ifType and ifAdminStatus printed with their labels are left out; a
    // continuation line of a value is no variable.
    EXPECT_EQ(*interfaces.find(3), (Json{{"if_index", 3}, {"if_oper_status", 0}}));
    EXPECT_EQ(*interfaces.find(7), (Json{{"if_index", 7}, {"if_type", 6}, {"if_admin_status", 1}, {"if_oper_status", 0}}));
    // The later cell replaces the earlier in its place; index 3.1 is skipped.
    EXPECT_EQ(counters.find(3)->dump(), R"({"if_index":3,"bytes_in":4294967001,"bytes_out":1000,"errors_in":5})");
    // The records keep the order in which their indexes first turned up. The skipped sub-index 3.1
    // must not have made a record of its own.
    EXPECT_EQ(counters.order(), (std::vector<int64_t>{3, 7}));
}

TEST(SnmpParseTable, ExtendedTableFillsHcOnlyWhileEveryLineHasAValue) {
    SnmpIndexedRecords interfaces, counters, hc;
    // With an hc map the 64-bit octets go there instead of into counters, so that the caller can
    // decide after the walk whether to use them.
    EXPECT_TRUE(parse_table(fixture("switch_ifxtable_walk.txt"), IF_XTABLE_PREFIX, IFXTABLE_COLUMNS, interfaces,
                             counters, &hc));
    // The value lies above the signed 64-bit range and has to survive unsigned. The hc records
    // carry no if_index, as they are merged into records that already have one.
    EXPECT_EQ(*hc.find(3), (Json{{"bytes_in", 18446744073709551000ULL}, {"bytes_out", 8589934592LL}}));
    EXPECT_EQ(*hc.find(7), (Json{{"bytes_in", 21}}));
    // The speed arrives in megabits: 1000 in the walk becomes 1000000000.
    EXPECT_EQ(*interfaces.find(3),
              (Json{{"if_index", 3}, {"if_name", "Gi0/1"}, {"if_speed", 1000000000}, {"if_alias", "core link"}}));

    SnmpIndexedRecords interfaces2, counters2, hc2;
    // One answer without a value turns the result to false, which tells the caller not to rely on
    // the 64-bit counters.
    EXPECT_FALSE(parse_table(fixture("switch_ifxtable_nosuch_walk.txt"), IF_XTABLE_PREFIX, IFXTABLE_COLUMNS,
                              interfaces2, counters2, &hc2));
    // Cells after the answer without a value still count, except 64-bit ones.
    EXPECT_EQ(interfaces2.find(3)->value("if_alias", ""), "core link");
    // The interface at index 9 must still get its record even though the walk as a whole is marked
    // as incomplete.
    EXPECT_NE(interfaces2.find(9), nullptr);
    // The broadcast counter is kept, and no octet field has slipped in from the 64-bit cells.
    EXPECT_EQ(*counters2.find(3), (Json{{"if_index", 3}, {"broadcast_in", 12}}));

    // Without an hc map the 64-bit cells are dropped.
    SnmpIndexedRecords interfaces3, counters3;
    parse_table(fixture("switch_ifxtable_walk.txt"), IF_XTABLE_PREFIX, IFXTABLE_COLUMNS, interfaces3, counters3,
                 nullptr);
    // Interface 7 has no counter in this table besides 64-bit ones, so dropping those must not
    // leave an empty record behind.
    EXPECT_EQ(counters3.find(7), nullptr);
}

}  // namespace
}  // namespace qv
