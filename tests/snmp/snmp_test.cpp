// needs: linux snmpd sh fork
// The device poller: against a real snmpd on loopback (v2c, v3 authPriv,
// failures of each class, custom OIDs, intervals on a hand-set clock), and
// against stand-in tools where timing or a device's quirks must be exact.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "snmp/fake_snmp_tools.h"
#include "core/policy.h"
#include "snmp/snmp.h"
#include "snmp/snmpd_peer.h"
#include "support/log_capture.h"
#include "support/secret_scan.h"
#include "support/shared_server.h"
#include "support/manual_clock.h"
#include "core/deadline.h"

namespace qv {
namespace {

using test::FakeSnmpTools;
using test::LogLines;

// ---------------------------------------------------------------------------
// Helpers

double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock does not follow changes of the system's time, so the limits measured with
    // it hold even if that is set meanwhile.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every process's command line, arguments joined by blanks.
std::vector<std::string> process_command_lines() {
    std::vector<std::string> lines;
    DIR* proc = ::opendir("/proc");
    // Without /proc the list is empty. The test that looks for pass phrases therefore also demands
    // that it saw a tool running.
    if (!proc) return lines;
    while (dirent* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        // Only directories named with digits alone stand for processes; /proc holds other entries
        // as well.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text;
        try {
            // A process that ends while it is read makes the stream throw.
            std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
            // The kernel ends each argument with a NUL, the last one too. After the replacement
            // below, a command line therefore ends in a blank, and a caller can search for
            // "snmpget " to match the whole program name.
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            // A process that ended meanwhile is skipped rather than failing the scan, since the
            // process table changes all the time.
            continue;
        }
        for (char& c : text)
            if (c == '\0') c = ' ';
        // Kernel threads and processes that have ended but were not yet collected show an empty
        // command line.
        if (!text.empty()) lines.push_back(text);
    }
    ::closedir(proc);
    return lines;
}

// This process's threads.
size_t thread_count() {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    // The kernel keeps one numbered entry per thread here; the test on the first character leaves
    // out "." and "..".
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// The thread count once it has come down to `expected` (a worker that has
// reported its end may still be leaving), or what it is after 0.5 s.
size_t threads_settled(size_t expected) {
    auto start = std::chrono::steady_clock::now();
    size_t n = thread_count();
    // Stops early once the count is low enough. If it stays higher, the last count is returned, so
    // the caller's comparison fails with the real number.
    while (n > expected && seconds_since(start) < 0.5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = thread_count();
    }
    return n;
}

// This process's children that run an SNMP tool (the stand-ins included:
// a script's process is named after the script).
size_t tool_children() {
    size_t n = 0;
    // Kept as text, because the parent's id is read as text from the stat line below.
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in("/proc/" + name + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...
        size_t open = stat.find('('), close = stat.rfind(')');
        // The name may hold blanks and brackets itself, so it runs from the first opening to the
        // last closing bracket. A process that ended before the read gives an empty line and is
        // skipped here.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        // What follows the name is split at blanks: "123 (snmpget) S 77 ..." gives the state S and
        // the parent 77.
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        // A tool that was killed but not yet collected by its parent still has this entry and
        // still counts. A result of zero thus means that the tools were also waited for.
        if (ppid == self && (comm == "snmpget" || comm == "snmpbulkwalk")) ++n;
    }
    ::closedir(proc);
    return n;
}

// Cells of a walk printed with -On, by column and index (values without
// their type, quotes and Timeticks text): the test's own reading.
using Cells = std::map<std::string, std::map<int64_t, std::string>>;
Cells walk_cells(const std::string& out, const std::string& prefix) {
    // With the prefix 1.3.6.1.2.1.1, the line ".1.3.6.1.2.1.1.5.0 = STRING: "testhost"" is stored
    // as cells["5"][0] = testhost.
    Cells cells;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        // Lines without the separator, such as the later lines of a value that spans several, are
        // passed over.
        if (eq == std::string::npos) continue;
        std::string oid = line.substr(0, eq);
        // The dot after the prefix is part of the comparison, so that 1.3.6.1.2.1.1 does not also
        // take OIDs that start with 1.3.6.1.2.1.10.
        if (oid.rfind("." + prefix + ".", 0) != 0) continue;
        // The 2 stands for the leading dot and the dot behind the prefix. What remains is the
        // column, a dot and the index.
        std::string rest = oid.substr(prefix.size() + 2);
        std::string column = rest.substr(0, rest.find('.'));
        int64_t index = std::stoll(rest.substr(rest.find('.') + 1));
        std::string value = line.substr(eq + 3);
        // The type ends at the first colon followed by a blank. The colons in the clock part of a
        // Timeticks value have no blank behind them and are left alone.
        if (size_t colon = value.find(": "); colon != std::string::npos) value = value.substr(colon + 2);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        cells[column][index] = value;
    }
    return cells;
}

// The settings keep the address of the clock and no copy, so a clock passed in has to live as long
// as the settings are used.
SnmpPollSettings fast_settings(const Clock& clock = system_clock()) {
    SnmpPollSettings s;
    // One second and one retry make about 2 s for a device that does not answer. That stays below
    // the limits of 6 s and 8 s per command, so the tool can report its own time-out first, and
    // below the 15 s for the whole poll.
    s.commands.snmp_timeout = 1;
    s.commands.snmp_retries = 1;
    s.commands.get_timeout = 6;
    s.commands.walk_timeout = 8;
    s.executor_timeout = 15;
    s.clock = &clock;
    return s;
}

// ---------------------------------------------------------------------------
// Against a real snmpd

test::SharedServer<test::Snmpd> snmpd("snmpd", [] {
    // The pass phrases are registered before the server is created, so they are already known when
    // it first uses them.
    test::register_secret(test::SNMPD_AUTH_PASS);
    test::register_secret(test::SNMPD_PRIV_PASS);
    return std::make_unique<test::Snmpd>();
});

class SnmpAgainstSnmpd : public ::testing::Test {
protected:
    void SetUp() override {
        snmpd_ = snmpd.get();
        // Skipping in SetUp also skips the test body, so the tests below may use snmpd_ without
        // checking it for null.
        if (!snmpd_) GTEST_SKIP() << snmpd.skip_reason();
    }

    // No community is given, so the default one of the settings has to be the one the server
    // accepts.
    static Json v2c(const std::string& id) {
        return {{"device_id", id}, {"ip", "127.0.0.1"}, {"port", snmpd_->port()}};
    }
    // The pass phrase for authentication can be replaced, which lets a test get a wrong one past
    // an otherwise valid user.
    static Json v3(const std::string& id, const std::string& auth = test::SNMPD_AUTH_PASS) {
        return {{"device_id", id},         {"version", "v3"},      {"ip", "127.0.0.1"},
                {"port", snmpd_->port()},  {"username", "mon3"},   {"security_level", "auth_priv"},
                {"auth_password", auth},   {"priv_password", test::SNMPD_PRIV_PASS}};
    }

    // Static because v2c() and v3() are static and read the port from it. SetUp assigns it again
    // before each test.
    static inline test::Snmpd* snmpd_ = nullptr;
};

TEST_F(SnmpAgainstSnmpd, V2cDeviceMatchesBulkwalkOfTheSameTables) {
    CommandResult table1, xtable1, system, table2, xtable2;
    Json result;
    // Reference walks before and after the poll. An interface that comes or
    // goes meanwhile (other work on the machine) spoils the comparison: read
    // again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        table1 = snmpd_->tool("snmpbulkwalk", {snmp::IF_TABLE_PREFIX});
        xtable1 = snmpd_->tool("snmpbulkwalk", {snmp::IF_XTABLE_PREFIX});
        system = snmpd_->tool("snmpget", {snmp::OID_SYS_NAME, snmp::OID_SYS_DESCR, snmp::OID_SYS_UPTIME});
        ASSERT_TRUE(table1.ok() && xtable1.ok() && system.ok()) << table1.err << xtable1.err << system.err;

        // Memory and clock are new in each attempt; with the old memory a repeated attempt could
        // hand back the remembered result instead of a new poll.
        SnmpPollerMemory memory;
        test::ManualClock clock;
        result = snmp_metrics(Json::array({v2c("core-sw1")}), memory, fast_settings(clock));

        table2 = snmpd_->tool("snmpbulkwalk", {snmp::IF_TABLE_PREFIX});
        xtable2 = snmpd_->tool("snmpbulkwalk", {snmp::IF_XTABLE_PREFIX});
        ASSERT_TRUE(table2.ok() && xtable2.ok());
        // Column 1 holds the interface indexes. If they agree before and after the poll, the same
        // interfaces were there throughout and the walks can be compared with it. After the third
        // attempt the test goes on with what it has.
        if (walk_cells(table1.out, snmp::IF_TABLE_PREFIX)["1"] == walk_cells(table2.out, snmp::IF_TABLE_PREFIX)["1"]) break;
    }
    ASSERT_EQ(result["devices"].size(), 1u) << result.dump();
    const Json& device = result["devices"][0];
    ASSERT_FALSE(device.contains("error")) << device.dump();

    // The system group, in the order of the answer; uptime in milliseconds.
    Cells sys = walk_cells(system.out, "1.3.6.1.2.1.1");
    EXPECT_EQ(device["system"]["sys_name"], "testhost");
    // The system OIDs end in .0, so the column is the number before it and the index is 0.
    EXPECT_EQ(device["system"]["sys_descr"], sys["1"][0]);
    // The text looks like "(48945) 0:08:09.45". The closing bracket is at position 6, so 5
    // characters from position 1 give 48945.
    std::string ticks_before = sys["3"][0].substr(1, sys["3"][0].find(')') - 1);
    // The ticks are hundredths of a second, hence the factor of 10 for milliseconds. The reference
    // was read before the poll, so the polled uptime can be equal or larger.
    EXPECT_GE(device["system"]["sys_uptime"].get<int64_t>(), std::stoll(ticks_before) * 10);
    // The first 12 characters are the opening brace and the key sys_name, which proves that it
    // comes first in the record.
    EXPECT_EQ(device["system"].dump().substr(0, 12), R"({"sys_name":)");

    Cells t1 = walk_cells(table1.out, snmp::IF_TABLE_PREFIX), x1 = walk_cells(xtable1.out, snmp::IF_XTABLE_PREFIX);
    Cells t2 = walk_cells(table2.out, snmp::IF_TABLE_PREFIX), x2 = walk_cells(xtable2.out, snmp::IF_XTABLE_PREFIX);
    // Without this check an empty walk would make the loops below run zero times and prove
    // nothing.
    ASSERT_FALSE(t1["1"].empty());
    ASSERT_FALSE(x1["6"].empty()) << "snmpd serves no 64-bit counters";

    // Interface records: the walks' meta cells, statuses less one.
    Json expected = Json::array();
    // The map is sorted by index, so this relies on the poller giving the interfaces in rising
    // order too, as the walk does.
    for (const auto& [index, text] : t1["1"]) {
        Json r = Json::object();
        r["if_index"] = std::stoll(text);
        r["if_type"] = std::stoll(t1["3"][index]);
        // Same rule as in the poller: 1 for up becomes 0 and 2 for down becomes 1, never below 0.
        r["if_admin_status"] = std::max<int64_t>(0, std::stoll(t1["7"][index]) - 1);
        r["if_oper_status"] = std::max<int64_t>(0, std::stoll(t1["8"][index]) - 1);
        r["if_name"] = x1["1"][index];
        // Column 15 gives the speed in megabits, and the record holds bits.
        r["if_speed"] = std::stoll(x1["15"][index]) * 1000000;
        r["if_alias"] = x1["18"][index];
        expected.push_back(r);
    }
    // Compared as text, so the order of the fields counts as well as their values.
    EXPECT_EQ(device["interfaces"].dump(), expected.dump());

    // Counter records: fields in arrival order, 64-bit octets in place of
    // the 32-bit ones, each value between the two reference walks.
    EXPECT_EQ(device["hc_counters"], true);
    // Each field is paired with its source: "x" is the extended table and "t" the plain one,
    // followed by the column number. The list is also in the order in which the fields must
    // appear. The octets come from columns 6 and 10 of the extended table but keep the early
    // places that the 32-bit cells gave them.
    const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> fields = {
        {"bytes_in", {"x", "6"}},     {"packets_in", {"t", "11"}},  {"discards_in", {"t", "13"}},
        {"errors_in", {"t", "14"}},   {"bytes_out", {"x", "10"}},   {"packets_out", {"t", "17"}},
        {"discards_out", {"t", "19"}}, {"errors_out", {"t", "20"}}, {"broadcast_in", {"x", "3"}},
        {"broadcast_out", {"x", "5"}}};
    ASSERT_EQ(device["interface_metrics"].size(), t1["1"].size());
    size_t k = 0;
    for (const auto& [index, text] : t1["1"]) {
        // The records have no key to look them up by, so k walks along with the sorted indexes;
        // the size check above keeps it in range.
        const Json& record = device["interface_metrics"][k++];
        SCOPED_TRACE(record.dump());
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        std::vector<std::string> want = {"if_index"};
        for (const auto& f : fields) want.push_back(f.first);
        // The keys are compared as a list, which fixes their order and shows that no further field
        // is present.
        EXPECT_EQ(keys, want);
        EXPECT_EQ(record["if_index"], std::stoll(text));
        for (const auto& [field, source] : fields) {
            // The same source has to be read from the walk before and the walk after, or the
            // bounds would belong to different counters.
            Cells& before = source.first[0] == 'x' ? x1 : t1;
            Cells& after = source.first[0] == 'x' ? x2 : t2;
            uint64_t low = std::stoull(before[source.second][index]);
            uint64_t high = std::stoull(after[source.second][index]);
            uint64_t got = record[field].get<uint64_t>();
            // The interfaces carry traffic during the test, so no exact value can be expected. The
            // first walk gives the lower bound and the second the upper one.
            EXPECT_TRUE(low <= got && got <= high) << field << ": " << low << " <= " << got << " <= " << high;
        }
    }
}

TEST_F(SnmpAgainstSnmpd, V3PollShowsNoPassPhraseInTheProcessTable) {
    test::SilentUdpPort silent;
    Json silent_v3 = v3("v3-silent");
    silent_v3["port"] = silent.port();
    // With a single capability this device costs one request, and so one time-out.
    silent_v3["capabilities"] = Json::array({"system"});
    Json targets = Json::array({v3("v3-ok"), silent_v3});

    SnmpPollerMemory memory;
    SnmpPollSettings settings = fast_settings();
    settings.commands.snmp_retries = 0;  // the silent device costs one second
    std::atomic<bool> done{false};
    Json result;
    // The poll runs in its own thread so that this one can read the process table while the tools
    // are alive.
    std::thread poller([&] {
        result = SnmpCollector(targets, memory, settings).poll_all();
        done = true;
    });
    size_t tool_processes = 0;
    std::vector<std::string> leaks;
    // The flag only ends the loop. The result itself is read after the join, when the poller's
    // thread can no longer write it.
    while (!done) {
        for (const auto& line : process_command_lines()) {
            if (line.rfind("snmpget ", 0) == 0 || line.rfind("snmpbulkwalk ", 0) == 0) ++tool_processes;
            // The command lines of all visible processes are searched, not just those of the
            // tools, so a helper process that was handed a pass phrase would be found too.
            if (line.find(test::SNMPD_AUTH_PASS) != std::string::npos ||
                line.find(test::SNMPD_PRIV_PASS) != std::string::npos)
                leaks.push_back(line);
        }
        // Short enough to catch tools that live for a moment, while still leaving the processor to
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    poller.join();

    // Keeps the next check from passing for nothing: an empty list of leaks says something only if
    // tools were seen.
    EXPECT_GT(tool_processes, 0u) << "no tool was seen running";
    EXPECT_TRUE(leaks.empty()) << leaks.front();
    ASSERT_EQ(result["devices"].size(), 2u);
    const Json& ok = result["devices"][0];
    ASSERT_FALSE(ok.contains("error")) << ok.dump();
    EXPECT_EQ(ok["system"]["sys_name"], "testhost");
    EXPECT_FALSE(ok["interfaces"].empty());
    // The second device shows that the command line of a tool that waits for an answer was in view
    // for about a second.
    EXPECT_EQ(result["devices"][1]["error"]["type"], "timeout");
}

TEST_F(SnmpAgainstSnmpd, FailuresAreSortedIntoTheirClasses) {
    test::SilentUdpPort silent;
    Json wrong_community = v2c("wrong-community");
    // The agent does not answer a request with a wrong community, so the tool can only report a
    // time-out. The same mistake with v3 is answered and gives auth_error.
    wrong_community["community"] = "not-tundra";
    Json silent_device = v2c("silent");
    silent_device["port"] = silent.port();
    Json unknown_user = v3("unknown-user");
    unknown_user["username"] = "nobody3";

    struct Case {
        Json target;
        const char* type;
        // Only a part of the message is compared, as the tool adds details such as the port.
        const char* message_part;
    };
    const std::vector<Case> cases = {
        {wrong_community, "timeout", "Timeout: No Response from 127.0.0.1"},
        {v3("wrong-pass", "wrongpass999"), "auth_error", "Authentication failure"},
        {unknown_user, "auth_error", "Unknown user name"},
        {silent_device, "timeout", "Timeout: No Response from 127.0.0.1"},
    };
    Json targets = Json::array();
    for (const auto& c : cases) targets.push_back(c.target);

    LogLines log;
    SnmpPollerMemory memory;
    Json result = SnmpCollector(targets, memory, fast_settings()).poll_all();
    ASSERT_EQ(result["devices"].size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Json& device = result["devices"][i];
        SCOPED_TRACE(device.dump());
        std::vector<std::string> keys;
        for (const auto& item : device.items()) keys.push_back(item.key());
        // A failed system poll ends the work on the device: the record holds no interface or
        // metric fields, although these devices do not restrict their capabilities.
        EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "error"}));
        EXPECT_EQ(device["error"]["type"], cases[i].type);
        std::string message = device["error"]["message"];
        EXPECT_NE(message.find(cases[i].message_part), std::string::npos);
        // The log line and the record have to carry the same message, so the text is taken from
        // the record and not written out again.
        EXPECT_TRUE(log.contains("SNMP system poll failed for " + cases[i].target["device_id"].get<std::string>() +
                                 ": " + message));
    }
    // Failed polls are not remembered, but their poll times are.
    EXPECT_TRUE(memory.last_results.empty());
    // The poll time is kept even for a failure, so a broken device waits for its interval like the
    // others and is not tried at each call.
    EXPECT_EQ(memory.last_poll_times.size(), cases.size());
}

TEST_F(SnmpAgainstSnmpd, CustomOidsOfEachType) {
    Json target = v2c("custom");
    // An empty list turns off the system group and the tables, which leaves the custom OIDs as the
    // sole content of the result.
    target["capabilities"] = Json::array();
    target["custom_oids"] = Json::array({
        {{"oid", snmp::OID_SYS_NAME}, {"name", "name"}},                                  // STRING, default type
        {{"oid", "1.3.6.1.2.1.2.1.0"}, {"name", "if_number"}},                      // INTEGER
        {{"oid", "1.3.6.1.2.1.2.2.1.1.1"}, {"name", "first_index"}, {"type", "string"}},
        {{"oid", "1.3.6.1.4.1.2021.10.1.3.1"}, {"name", "load1"}, {"type", "gauge"}},  // STRING "0.15"
        {{"oid", "1.3.6.1.2.1.1.2.0"}, {"name", "object_id"}},                      // OID
        {{"oid", ".1.3.6.1.2.1.1.3.0"}, {"name", "uptime"}},                        // printed without the dot
        {{"oid", "1.3.6.1.2.1.99.0"}, {"name", "missing"}},                         // No Such Object
    });
    CommandResult reference = snmpd_->tool("snmpget", {"1.3.6.1.2.1.2.1.0"});
    ASSERT_TRUE(reference.ok()) << reference.err;
    // Behind the prefix 1.3.6.1.2.1.2 the OID reads "1.0", which is column 1 and index 0.
    const int64_t if_number = std::stoll(walk_cells(reference.out, "1.3.6.1.2.1.2")["1"][0]);

    SnmpPollerMemory memory;
    Json result = SnmpCollector(Json::array({target}), memory, fast_settings()).poll_all();
    ASSERT_EQ(result["devices"].size(), 1u);
    const Json& device = result["devices"][0];
    ASSERT_TRUE(device.contains("custom_metrics")) << device.dump();
    EXPECT_EQ(device.size(), 2u) << "only device_id and custom_metrics: " << device.dump();
    const Json& metrics = device["custom_metrics"];
    // Seven OIDs are asked for and five give a record. The one written with a leading dot does not
    // match the printed form without it, and the missing one has no value; both are left out
    // without an error.
    ASSERT_EQ(metrics.size(), 5u) << metrics.dump();
    EXPECT_EQ(metrics[0].dump(), R"({"name":"name","oid":"1.3.6.1.2.1.1.5.0","value":"testhost"})");
    // Without a type, text that is a whole number becomes a number, while other text such as the
    // name above stays a string.
    EXPECT_EQ(metrics[1], (Json{{"name", "if_number"}, {"oid", "1.3.6.1.2.1.2.1.0"}, {"value", if_number}}));
    // The type string keeps the digits as text, so this is "1" and not 1.
    EXPECT_EQ(metrics[2], (Json{{"name", "first_index"}, {"oid", "1.3.6.1.2.1.2.2.1.1.1"}, {"value", "1"}}));
    EXPECT_EQ(metrics[3]["name"], "load1");
    // The agent sends the load as text, and the type gauge turns it into a floating-point number.
    EXPECT_TRUE(metrics[3]["value"].is_number_float()) << metrics[3].dump();
    EXPECT_EQ(metrics[4]["value"], ".1.3.6.1.4.1.8072.3.2.10");
}

// The tool resolves a host name itself, and a symbolic custom OID, which
// the numeric output never matches, takes nothing from the device's result.
TEST_F(SnmpAgainstSnmpd, HostNameAndSymbolicCustomOid) {
    Json target = v2c("by-name");
    target["ip"] = "localhost";
    target["capabilities"] = Json::array({"system"});
    // The symbolic entry comes first, so the test also shows that it does not stop the ones after
    // it.
    target["custom_oids"] = Json::array({{{"oid", "sysName.0"}, {"name", "symbolic"}},
                                         {{"oid", "1.3.6.1.2.1.2.1.0"}, {"name", "if_number"}}});
    SnmpPollerMemory memory;
    Json result = SnmpCollector(Json::array({target}), memory, fast_settings()).poll_all();
    ASSERT_EQ(result["devices"].size(), 1u);
    const Json& device = result["devices"][0];
    ASSERT_FALSE(device.contains("error")) << device.dump();
    EXPECT_EQ(device["system"]["sys_name"], "testhost");
    ASSERT_EQ(device["custom_metrics"].size(), 1u) << device.dump();
    EXPECT_EQ(device["custom_metrics"][0]["name"], "if_number");
    // An OID without a match is not a failure, so the result is remembered like any good one.
    EXPECT_EQ(memory.last_results.count("by-name"), 1u);
}

TEST_F(SnmpAgainstSnmpd, IntervalsOf60And300OnAHandSetClock) {
    Json slow = v2c("slow");
    slow["interval"] = 300;
    slow["capabilities"] = Json::array({"system"});
    Json fast = v2c("fast");
    fast["interval"] = 60;
    fast["capabilities"] = Json::array({"system"});
    Json targets = Json::array({slow, fast});

    SnmpPollerMemory memory;
    // The clock starts at 1000 and not near 0, because a device that was never polled is due only
    // once the clock has reached its interval.
    test::ManualClock clock(1000);
    SnmpPollSettings settings = fast_settings(clock);
    Json first_slow;
    // The clock moves on after each round, so the cycles run at 1000, 1060 and so on up to 1300.
    for (int cycle = 0; cycle <= 5; ++cycle, clock.advance(60)) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        Json devices = snmp_metrics(targets, memory, settings)["devices"];
        ASSERT_EQ(devices.size(), 2u);
        // The slow device is due at 1000 and again at 1300, exactly 300 later; a full interval is
        // enough. The fast one is due in each cycle.
        const bool slow_due = cycle == 0 || cycle == 5;
        EXPECT_EQ(memory.last_poll_times.at("fast"), clock.monotonic());
        // Handing out a remembered result must not move the poll time, or the slow device would
        // never become due.
        EXPECT_EQ(memory.last_poll_times.at("slow"), slow_due ? clock.monotonic() : 1000.0);
        // Due devices first, in target order; then the remembered ones.
        EXPECT_EQ(devices[0]["device_id"], slow_due ? "slow" : "fast");
        const Json& slow_result = slow_due ? devices[0] : devices[1];
        EXPECT_EQ(slow_result["system"]["sys_name"], "testhost");
        if (cycle == 0) first_slow = slow_result;
        if (!slow_due) {
            // The result contains the uptime, which a new poll would have changed. Equality
            // therefore shows that it came from memory.
            EXPECT_EQ(slow_result, first_slow);
        }
    }
}

// ---------------------------------------------------------------------------
// Against stand-in tools

const std::string SYS_GET_LAST = snmp::OID_SYS_UPTIME;

class SnmpPollerWithFakes : public ::testing::Test {
protected:
    FakeSnmpTools tools;
    // Shared by the polls of one test. As the clock stands still unless a test moves it, a device
    // id that was already polled is not due again, which is why the tests use a new id for each
    // target.
    SnmpPollerMemory memory;
    test::ManualClock clock{1000};

    SnmpPollSettings settings() {
        SnmpPollSettings s = fast_settings(clock);
        s.commands.search_path = tools.path();
        return s;
    }
    Json poll(const Json& targets) { return SnmpCollector(targets, memory, settings()).poll_all(); }
    Json poll_one(const Json& target) {
        Json devices = poll(Json::array({target}))["devices"];
        // If there is not exactly one device, the whole list is returned, and the caller's failing
        // check then prints what really came.
        return devices.size() == 1 ? devices[0] : Json(devices);
    }
    // A device at `ip` whose system group and both tables answer from the
    // fixtures.
    void switch_device(const std::string& ip, const std::string& xtable = "switch_ifxtable_walk.txt") {
        tools.answer_from_fixture(ip, "snmpget", SYS_GET_LAST, "system_get.txt");
        tools.answer_from_fixture(ip, "snmpbulkwalk", snmp::IF_TABLE_PREFIX, "switch_iftable_walk.txt");
        // An empty name sets no answer for the extended table, so that the caller can put a
        // failure there.
        if (!xtable.empty()) tools.answer_from_fixture(ip, "snmpbulkwalk", snmp::IF_XTABLE_PREFIX, xtable);
    }
};

TEST_F(SnmpPollerWithFakes, InterfaceTablesWithAndWithoutCleanExtendedTable) {
    switch_device("10.0.0.1");
    Json clean = poll_one({{"device_id", "sw"}, {"ip", "10.0.0.1"}});
    // The fixture holds 48945 ticks, which become 489450 ms.
    EXPECT_EQ(clean["system"].dump(),
              R"({"sys_name":"testhost","sys_descr":"Linux vm 6.18.44-fc-v1782 #1 SMP PREEMPT_DYNAMIC @0 x86_64",)"
              R"("sys_uptime":489450})");
    // Missing name, alias and speed are filled in with defaults, while a missing type or status is
    // left out, as on interface 3, whose type was printed with a label. Interface 9 appears in the
    // extended table alone and still gets its record.
    EXPECT_EQ(clean["interfaces"].dump(),
              R"([{"if_index":3,"if_oper_status":0,"if_name":"Gi0/1","if_speed":1000000000,"if_alias":"core link"},)"
              R"({"if_index":7,"if_type":6,"if_admin_status":1,"if_oper_status":0,"if_name":"","if_alias":"","if_speed":0},)"
              R"({"if_index":9,"if_name":"Vlan9","if_alias":"","if_speed":0}])");
    // The fields that arrived come first, in their order, and the missing ones follow as zeros. On
    // interface 3 the 64-bit octets have taken the place of the 32-bit value 4294967001.
    EXPECT_EQ(clean["interface_metrics"].dump(),
              R"([{"if_index":3,"bytes_in":18446744073709551000,"bytes_out":8589934592,"errors_in":5,"broadcast_in":12,)"
              R"("packets_in":0,"packets_out":0,"errors_out":0,"discards_in":0,"discards_out":0,"broadcast_out":0},)"
              R"({"if_index":7,"bytes_in":21,"bytes_out":0,"packets_in":0,"packets_out":0,"errors_in":0,"errors_out":0,)"
              R"("discards_in":0,"discards_out":0,"broadcast_in":0,"broadcast_out":0},)"
              R"({"if_index":9,"bytes_in":0,"bytes_out":0,"packets_in":0,"packets_out":0,"errors_in":0,"errors_out":0,)"
              R"("discards_in":0,"discards_out":0,"broadcast_in":0,"broadcast_out":0}])");
    EXPECT_EQ(clean["hc_counters"], true);

    // One answer without a value: the 32-bit octets stay, the rest is used.
    switch_device("10.0.0.2", "switch_ifxtable_nosuch_walk.txt");
    Json nosuch = poll_one({{"device_id", "sw2"}, {"ip", "10.0.0.2"}, {"capabilities", {"if_table"}}});
    EXPECT_FALSE(nosuch.contains("system"));
    EXPECT_EQ(nosuch["hc_counters"], false);
    // One missing value is enough to give up the 64-bit octets of the whole device, so this is the
    // value of the plain table.
    EXPECT_EQ(nosuch["interface_metrics"][0]["bytes_in"], 4294967001LL);
    EXPECT_EQ(nosuch["interface_metrics"][0]["broadcast_in"], 12);
    EXPECT_EQ(nosuch["interfaces"][0]["if_alias"], "core link");

    // No extended table at all: defaults everywhere.
    switch_device("10.0.0.3", "");
    // A failing extended table does not fail the device; the names, aliases and speeds just fall
    // back to their defaults.
    tools.answer("10.0.0.3", "snmpbulkwalk", snmp::IF_XTABLE_PREFIX, "", 1, "Error: no such table");
    Json plain = poll_one({{"device_id", "sw3"}, {"ip", "10.0.0.3"}, {"capabilities", {"if_table"}}});
    EXPECT_EQ(plain["hc_counters"], false);
    for (const Json& r : plain["interfaces"]) {
        EXPECT_EQ(r["if_name"], "");
        EXPECT_EQ(r["if_alias"], "");
        EXPECT_EQ(r["if_speed"], 0);
    }
    // The plain table still gives the octets, and the broadcast counters, which only the extended
    // one has, are zero.
    EXPECT_EQ(plain["interface_metrics"][0]["bytes_in"], 4294967001LL);
    EXPECT_EQ(plain["interface_metrics"][0]["broadcast_out"], 0);
}

TEST_F(SnmpPollerWithFakes, DeviceResultsByCapabilitiesAndFailures) {
    LogLines log;
    switch_device("10.0.0.1");
    // Set under the custom OID as last argument, beside the answers of the switch, so the requests
    // of one device do not get in each other's way.
    tools.answer("10.0.0.1", "snmpget", "1.3.6.1.4.1.9.1", ".1.3.6.1.4.1.9.1 = INTEGER: 42\n");
    // System group answers; the interface table fails.
    tools.answer_from_fixture("10.0.0.2", "snmpget", SYS_GET_LAST, "system_get.txt");
    tools.answer("10.0.0.2", "snmpbulkwalk", snmp::IF_TABLE_PREFIX, "", 2, "Error in packet: tooBig");
    // Custom OIDs fail beside a good system group.
    tools.answer_from_fixture("10.0.0.3", "snmpget", SYS_GET_LAST, "system_get.txt");
    tools.answer("10.0.0.3", "snmpget", "1.3.6.1.4.1.9.1", "", 1, "Timeout: No Response from 10.0.0.3");
    // An uptime that is not a number.
    tools.answer("10.0.0.4", "snmpget", SYS_GET_LAST,
                 ".1.3.6.1.2.1.1.3.0 = Timeticks: soon\n.1.3.6.1.2.1.1.5.0 = No Such Object available\n");

    // The expected result is given as text, so that the order of its fields is checked along with
    // the values.
    struct Case {
        Json target;
        std::string expected;  // the device result
        std::string log_line;  // expected in the log, empty for none
    };
    // How far a failure reaches depends on the part. If the interface table fails, the error takes
    // the place of the whole result, even of a system group that was read well. If the custom OIDs
    // fail, the rest stays and the error goes into custom_metrics_error. An uptime that cannot be
    // read becomes 0, and a name without a value is left out.
    const std::vector<Case> cases = {
        {{{"device_id", "bare"}, {"ip", "10.0.0.1"}, {"capabilities", Json::array()}}, R"({"device_id":"bare"})", ""},
        {{{"device_id", "custom"}, {"ip", "10.0.0.1"}, {"capabilities", Json::array()},
          {"custom_oids", {{{"oid", "1.3.6.1.4.1.9.1"}, {"name", "temp"}}}}},
         R"({"device_id":"custom","custom_metrics":[{"name":"temp","oid":"1.3.6.1.4.1.9.1","value":42}]})", ""},
        {{{"device_id", "no-table"}, {"ip", "10.0.0.2"}},
         R"({"device_id":"no-table","error":{"type":"snmp_error","message":"Error in packet: tooBig"}})",
         "SNMP interface poll failed for no-table: Error in packet: tooBig"},
        {{{"device_id", "custom-fails"}, {"ip", "10.0.0.3"}, {"capabilities", {"system"}},
          {"custom_oids", {{{"oid", "1.3.6.1.4.1.9.1"}, {"name", "temp"}}}}},
         R"({"device_id":"custom-fails","system":{"sys_name":"testhost","sys_descr":"Linux vm 6.18.44-fc-v1782 #1 SMP )"
         R"(PREEMPT_DYNAMIC @0 x86_64","sys_uptime":489450},"custom_metrics_error":{"type":"timeout",)"
         R"("message":"Timeout: No Response from 10.0.0.3"}})",
         "SNMP custom OID poll failed for custom-fails: Timeout: No Response from 10.0.0.3"},
        {{{"device_id", "odd-uptime"}, {"ip", "10.0.0.4"}, {"capabilities", {"system"}}},
         R"({"device_id":"odd-uptime","system":{"sys_uptime":0}})", ""},
        {{{"device_id", "v1"}, {"ip", "10.0.0.1"}, {"version", "v1"}},
         R"({"device_id":"v1","error":{"type":"unknown","message":"Unsupported SNMP version: v1"}})", ""},
        {{{"device_id", "no-oid"}, {"ip", "10.0.0.1"}, {"capabilities", Json::array()},
          {"custom_oids", {{{"name", "temp"}}}}},
         R"({"device_id":"no-oid","error":{"type":"unknown","message":"custom OID entry without a text 'oid'"}})",
         "SNMP error for device no-oid: custom OID entry without a text 'oid'"},
    };
    Json targets = Json::array();
    for (const auto& c : cases) targets.push_back(c.target);
    // The devices are polled together, so this also shows that the failure of one leaves the
    // results of the others alone.
    Json devices = poll(targets)["devices"];
    ASSERT_EQ(devices.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].target.dump());
        EXPECT_EQ(devices[i].dump(), cases[i].expected);
        if (!cases[i].log_line.empty()) {
            EXPECT_TRUE(log.contains(cases[i].log_line));
        }
    }
    // Here the system group either answers or is not asked for, so no line may blame it for a
    // failure of another part.
    EXPECT_EQ(log.count("SNMP system poll failed"), 0u);
}

TEST_F(SnmpPollerWithFakes, ArgumentsReadAsOptionsNeverReachATool) {
    // The device is known but has no answers set. What keeps the list of calls empty has to be the
    // refusal alone.
    tools.device("10.0.0.1");
    // The last target has a valid OID before the bad one. The whole device is refused before its
    // first request, the system group included.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"device_id", "a"}, {"ip", "-oIfoo"}}, "Invalid SNMP target address: -oIfoo"},
        {{{"device_id", "b"}, {"ip", "10.0.0.1"}, {"custom_oids", {{{"oid", "-Cc"}, {"name", "x"}}}}},
         "Invalid OID: -Cc"},
        {{{"device_id", "c"}, {"ip", "10.0.0.1"}, {"custom_oids", {{{"oid", "1.3.6.1.4.1.9.1"}}, {{"oid", "-On"}}}}},
         "Invalid OID: -On"},
    };
    for (const auto& [target, message] : cases) {
        SCOPED_TRACE(target.dump());
        Json device = poll_one(target);
        EXPECT_EQ(device["error"], (Json{{"type", "unknown"}, {"message", message}}));
    }
    EXPECT_EQ(tools.calls(), "");
}

// The local policy decides which devices may be polled: a refused one gets
// an error record naming the policy and no tool runs for it; a name is
// resolved first and the tools get the address.
TEST_F(SnmpPollerWithFakes, TheLocalPolicyRefusesDevicesOutsideItsTargets) {
    // The policy holds for the whole process. The destructor resets it even when a failed ASSERT
    // leaves the test early, so that it does not reach the tests after this one.
    struct PolicyGuard {
        ~PolicyGuard() { set_local_policy(nullptr); }
    } guard;
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["127.0.0.0/8", "10.0.0.1"]})"))));
    switch_device("10.0.0.1");
    switch_device("127.0.0.1");
    Json devices = poll(Json::array({{{"device_id", "outside"}, {"ip", "10.0.0.2"}},
                                     {{"device_id", "inside"}, {"ip", "10.0.0.1"}, {"capabilities", {"system"}}},
                                     {{"device_id", "by-name"}, {"ip", "localhost"}, {"capabilities", {"system"}}},
                                     {{"device_id", "nowhere"}, {"ip", "no-such-host.invalid"}}}))["devices"];
    ASSERT_EQ(devices.size(), 4u) << devices.dump();
    EXPECT_EQ(devices[0]["error"],
              (Json{{"type", "unknown"}, {"message", "Target 10.0.0.2 not allowed by local policy"}}));
    EXPECT_EQ(devices[1]["system"]["sys_name"], "testhost");
    EXPECT_EQ(devices[2]["system"]["sys_name"], "testhost") << devices[2].dump();
    // A name that does not resolve has no address to check against the policy and is refused with
    // the same message as a forbidden one. The ending .invalid is reserved and never resolves.
    EXPECT_EQ(devices[3]["error"]["message"], "Target no-such-host.invalid not allowed by local policy");
    const std::string calls = tools.calls();
    EXPECT_EQ(calls.find("10.0.0.2"), std::string::npos) << calls;
    // The name must not reach the tool: it could resolve it again and get another address than the
    // one that was checked.
    EXPECT_EQ(calls.find("localhost"), std::string::npos) << calls;
    EXPECT_NE(calls.find("127.0.0.1"), std::string::npos) << calls;
}

// The tools print OIDs numerically: a symbolic custom OID matches nothing,
// is not asked for, and leaves the rest of the device's result alone.
TEST_F(SnmpPollerWithFakes, SymbolicCustomOidsGiveNoRecordAndFailNothing) {
    switch_device("10.0.0.1");
    tools.answer("10.0.0.1", "snmpget", "1.3.6.1.4.1.9.1", ".1.3.6.1.4.1.9.1 = INTEGER: 42\n");
    // Both symbolic forms, with and without the name of a MIB, stand before the numeric OID, so
    // each has to be passed over to reach it.
    Json mixed = {{"device_id", "mixed"},
                  {"ip", "10.0.0.1"},
                  {"capabilities", {"system"}},
                  {"custom_oids",
                   {{{"oid", "sysName.0"}, {"name", "n"}},
                    {{"oid", "IF-MIB::ifName.1"}, {"name", "i"}},
                    {{"oid", "1.3.6.1.4.1.9.1"}, {"name", "temp"}}}}};
    Json only_symbolic = {{"device_id", "symbolic"},
                          {"ip", "10.0.0.1"},
                          {"capabilities", Json::array()},
                          {"custom_oids", {{{"oid", "sysName.0"}, {"name", "n"}}}}};
    Json devices = poll(Json::array({mixed, only_symbolic}))["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["system"]["sys_name"], "testhost") << devices[0].dump();
    EXPECT_EQ(devices[0]["custom_metrics"].dump(), R"([{"name":"temp","oid":"1.3.6.1.4.1.9.1","value":42}])");
    // The list is present but empty, which tells a device whose OIDs all gave nothing from one
    // that asked for none.
    EXPECT_EQ(devices[1].dump(), R"({"device_id":"symbolic","custom_metrics":[]})");
    EXPECT_EQ(memory.last_results.size(), 2u);
    // Only the numeric OID reached a tool, and the device without one ran none.
    const std::string calls = tools.calls();
    // The address before the OID and the line end behind it show that it was the one OID in this
    // request.
    EXPECT_NE(calls.find("10.0.0.1 1.3.6.1.4.1.9.1\n"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("sysName"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("ifName"), std::string::npos) << calls;
}

// A tool's error text and a device id from the configuration reach the log
// escaped on one line; the device's error record keeps the tool's text.
TEST_F(SnmpPollerWithFakes, ToolErrorTextIsLoggedOnOneEscapedLine) {
    LogLines log;
    // The text holds a line break followed by what looks like a log line, an escape sequence for
    // colour and a carriage return, each of which would change how the log reads.
    const std::string forged = "boom\n[ERROR][thread#1] FORGED: \x1b[31mred\r";
    tools.answer("10.0.0.9", "snmpget", SYS_GET_LAST, "", 1, forged);
    const std::string id = "dev\n[ERROR][thread#1] FORGED id";
    Json device = poll_one({{"device_id", id}, {"ip", "10.0.0.9"}, {"capabilities", {"system"}}});
    // The record loses the final carriage return to the trimming of the tool's text and keeps the
    // rest unescaped, as escaping is the log's concern.
    EXPECT_EQ(device["error"], (Json{{"type", "snmp_error"}, {"message", "boom\n[ERROR][thread#1] FORGED: \x1b[31mred"}}));

    EXPECT_TRUE(log.contains("SNMP system poll failed for dev\\n[ERROR][thread#1] FORGED id: "
                             "boom\\n[ERROR][thread#1] FORGED: \\x1b[31mred"))
        << log.all();
    for (const std::string& line : log.lines()) {
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The last character is the line end checked above and is left out. The cast is needed
        // because a plain char may be signed, and bytes from 0x80 on would then count as negative.
        for (size_t i = 0; i + 1 < line.size(); ++i) EXPECT_GE(static_cast<unsigned char>(line[i]), 0x20) << i;
    }
}

TEST_F(SnmpPollerWithFakes, DueRuleMemoryAndForgetting) {
    tools.answer_from_fixture("10.0.0.1", "snmpget", SYS_GET_LAST, "system_get.txt");
    tools.device("10.0.0.2");  // answers nothing: the tool reports a time-out
    Json good = {{"device_id", "good"}, {"ip", "10.0.0.1"}, {"capabilities", {"system"}}};
    Json silent = {{"device_id", "silent"}, {"ip", "10.0.0.2"}, {"capabilities", {"system"}}};
    Json targets = Json::array({good, silent});

    // A clock that reads less than the interval since its origin: nothing due.
    clock.set(20);
    // A device that was never polled counts as polled at 0, so at 20 the default interval of 60
    // has not passed for either one.
    EXPECT_EQ(poll(targets), (Json{{"devices", Json::array()}}));
    EXPECT_EQ(tools.calls(), "");

    clock.set(60);
    Json first = poll(targets)["devices"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["error"]["type"], "timeout");
    // Until due again: the good device from memory, the silent one absent.
    clock.set(119);
    // At 119 just 59 have passed since the poll at 60. The failure of the silent device was not
    // stored, so there is nothing to hand out for it.
    EXPECT_EQ(poll(targets)["devices"], Json::array({first[0]}));

    // The good device now fails: the failure, then its older good result.
    tools.answer("10.0.0.1", "snmpget", SYS_GET_LAST, "", 1, "Authentication failure");
    // Exactly 60 after the last poll, which is due again.
    clock.set(120);
    Json failed = poll(targets)["devices"];
    // In the cycle of the failure itself the error is reported, not the older good result.
    EXPECT_EQ(failed[0]["error"]["type"], "auth_error");
    clock.set(150);
    // The failure did not replace the stored result, so between polls the device shows its last
    // good one again.
    EXPECT_EQ(poll(targets)["devices"], Json::array({first[0]}));

    // A removed target is forgotten at the next call.
    poll(Json::array({silent}));
    EXPECT_EQ(memory.last_poll_times.count("good"), 0u);
    EXPECT_EQ(memory.last_results.count("good"), 0u);
    // The remaining target is not due at 150, so the forgetting does not depend on a poll taking
    // place.
    EXPECT_EQ(memory.last_poll_times.count("silent"), 1u);
}

TEST_F(SnmpPollerWithFakes, TwelveDueDevicesOnTenWorkersWithinTheDeadline) {
    LogLines log;
    Json targets = Json::array();
    for (int i = 1; i <= 12; ++i) {
        std::string ip = "10.0.1." + std::to_string(i);
        tools.answer_from_fixture(ip, "snmpget", SYS_GET_LAST, "system_get.txt");
        tools.delay(ip, "snmpget", SYS_GET_LAST, 2.5);
        targets.push_back({{"device_id", "d" + std::to_string(i)}, {"ip", ip}, {"capabilities", {"system"}}});
    }
    SnmpPollSettings s = settings();
    s.clock = &system_clock();
    s.executor_timeout = 4.5;
    // Ten run at once and end after 2.5 s; the last two start then and end
    // after 5 s, past the deadline of 4.5 s (the margins allow for a busy
    // machine starting the stand-in tools slowly).
    const double before = system_clock().monotonic();
    auto start = std::chrono::steady_clock::now();
    Json devices = SnmpCollector(targets, memory, s).poll_all()["devices"];
    const double elapsed = seconds_since(start);

    ASSERT_EQ(devices.size(), 12u);
    for (int i = 0; i < 10; ++i) {
        const Json& device = devices[i];
        // The results are in target order, so the first ten are the devices that the ten workers
        // took first.
        EXPECT_FALSE(device.contains("error")) << device.dump();
        EXPECT_EQ(device.value("system", Json::object()).value("sys_name", ""), "testhost");
    }
    for (int i = 10; i < 12; ++i) {
        std::string id = "d" + std::to_string(i + 1);
        // The limit appears in the message as it was set, 4.5, without further digits.
        EXPECT_EQ(devices[i].dump(), R"({"device_id":")" + id +
                                         R"(","error":{"type":"timeout","message":"Executor timeout after 4.5s"}})");
        EXPECT_TRUE(log.contains("SNMP executor timeout for device " + id));
    }
    // The caller waited for the deadline, and briefly for the cancelled tasks.
    EXPECT_GE(elapsed, 4.45);
    EXPECT_LE(elapsed, 4.5 + snmp::CANCEL_GRACE + 0.3);
    // The two devices that ran out of time also have a poll time and wait for their next interval.
    // Only the ten good results are remembered.
    ASSERT_EQ(memory.last_poll_times.size(), 12u);
    for (const auto& [id, when] : memory.last_poll_times) EXPECT_GE(when, before) << id;
    EXPECT_EQ(memory.last_results.size(), 10u);
    // The two late tasks were cancelled with their tools, not left behind.
    EXPECT_EQ(snmp::detail::live_poll_workers(), 0);
    EXPECT_EQ(tool_children(), 0u);
}

// Devices that never answer: at the deadline their tasks are cancelled, so
// the next batch finds no worker or tool of the last one still running, and
// no more than the pool's workers and their tools are ever alive.
TEST_F(SnmpPollerWithFakes, TimedOutBatchLeavesNoWorkerOrToolBehind) {
    LogLines log;
    Json targets = Json::array();
    // Twenty-five devices on ten workers: by the deadline some are running and the others have not
    // been started, and both kinds have to be cleared away.
    for (int i = 1; i <= 25; ++i) {
        std::string ip = "10.0.2." + std::to_string(i);
        tools.answer_from_fixture(ip, "snmpget", SYS_GET_LAST, "system_get.txt");
        // Far longer than the whole test should take, so a tool that is gone afterwards must have
        // been ended and did not finish by itself.
        tools.delay(ip, "snmpget", SYS_GET_LAST, 60);
        targets.push_back({{"device_id", "s" + std::to_string(i)}, {"ip", ip}, {"capabilities", {"system"}}});
    }
    SnmpPollSettings s = settings();
    s.clock = &system_clock();
    s.executor_timeout = 1.5;
    // Taken before the first batch and used for both, so threads left over by the first would show
    // up in the second.
    const size_t threads_before = thread_count();

    for (int batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        std::atomic<bool> done{false};
        size_t peak_threads = 0, peak_children = 0;
        double elapsed = 0;
        // The poll runs in a thread of its own, so that this one can count threads and tools while
        // it works.
        std::thread poller([&] {
            auto start = std::chrono::steady_clock::now();
            Json devices = SnmpCollector(targets, memory, s).poll_all()["devices"];
            elapsed = seconds_since(start);
            EXPECT_EQ(devices.size(), 25u);
            done = true;
        });
        while (!done) {
            // The peaks come from samples 20 ms apart, so a short excess between two samples could
            // go unseen; a lasting one would not.
            peak_threads = std::max(peak_threads, thread_count());
            peak_children = std::max(peak_children, tool_children());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // After the join elapsed can be read, and the poller's own thread is gone before the
        // threads are counted again.
        poller.join();
        EXPECT_LE(elapsed, 1.5 + snmp::CANCEL_GRACE + 0.3);
        // The poller's thread and ten workers at most, each with one tool.
        EXPECT_LE(peak_threads, threads_before + 1 + snmp::MAX_POLL_WORKERS);
        EXPECT_LE(peak_children, static_cast<size_t>(snmp::MAX_POLL_WORKERS));
        // Shows that the samples did catch tools at work; otherwise the upper bounds would hold
        // for nothing.
        EXPECT_GT(peak_children, 0u);
        // After the call: none left.
        const size_t threads_after = threads_settled(threads_before);
        EXPECT_EQ(threads_after, threads_before);
        EXPECT_EQ(tool_children(), 0u);
        EXPECT_EQ(snmp::detail::live_poll_workers(), 0);
        // The log is collected over both batches, which makes 25 lines after the first and 50
        // after the second. Devices that never got a worker are reported too.
        EXPECT_EQ(log.count("SNMP executor timeout for device"), 25u * (batch + 1));
        std::cout << "batch " << batch << ": threads " << threads_before << " before, peak " << peak_threads
                  << ", after " << threads_after << "; tools peak " << peak_children << ", after "
                  << tool_children() << "\n";
        // The second batch follows within seconds, less than the interval of 60. Without this it
        // would find nothing due.
        memory.last_poll_times.clear();  // all due again
    }
}

// A thousand devices that never answer, with the agent's own time-outs: the
// cycle polls a bounded number of them, and the exit request ends the call
// at once, its tools killed and its workers gone.
TEST(SnmpPollerExit, ExitRequestEndsAPollOfAThousandSilentDevices) {
    if (find_program("snmpget", "/usr/bin:/bin").empty()) GTEST_SKIP() << "snmpget is not installed";
    // A port that takes requests and never answers keeps each tool waiting until its own time-out.
    test::SilentUdpPort silent;
    Json targets = Json::array();
    for (int i = 0; i < 1000; ++i)
        targets.push_back({{"device_id", "silent-" + std::to_string(i)}, {"ip", "127.0.0.1"}, {"port", silent.port()}});
    LogLines log;
    SnmpPollerMemory memory;
    // The default limits stay in force on purpose, so a quick return cannot be due to short test
    // settings.
    SnmpPollSettings s;
    s.commands.search_path = "/usr/bin:/bin";
    const size_t threads_before = thread_count();

    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point returned;
    Json result;
    std::thread poller([&] {
        result = SnmpCollector(targets, memory, s).poll_all();
        // Written before the flag is set, so that a thread which sees the flag also sees this
        // time.
        returned = std::chrono::steady_clock::now();
        done = true;
    });
    // Once the pool is busy with its tools, the agent is told to end.
    const auto waiting = std::chrono::steady_clock::now();
    // Waits until each worker has its tool, but 5 s at most, so that a pool that never fills up
    // fails the check below rather than hanging the test.
    while (tool_children() < static_cast<size_t>(snmp::MAX_POLL_WORKERS) && seconds_since(waiting) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t children_busy = tool_children();
    // Lets the pool settle in its waiting state, so that the request does not come while tools are
    // still being started.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto exit_at = std::chrono::steady_clock::now();
    // The event is shared by the whole process and is cleared again below; left set, it would end
    // the polls of later tests at once.
    exit_event.set();
    while (!done && seconds_since(exit_at) < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double to_return = std::chrono::duration<double>(returned - exit_at).count();
    poller.join();
    // Counted directly after the join and without waiting, because the call itself has to end its
    // tools before it returns.
    const size_t children_after = tool_children();
    const size_t threads_after = threads_settled(threads_before);
    exit_event.clear();

    std::cout << "exit request to return: " << to_return << " s; tools " << children_busy << " busy, "
              << children_after << " after; threads " << threads_before << " before, " << threads_after
              << " after\n";
    // Proves that the request met a full pool, without which the quick return would say little.
    EXPECT_EQ(children_busy, static_cast<size_t>(snmp::MAX_POLL_WORKERS));
    EXPECT_LT(to_return, 1.0);
    EXPECT_EQ(children_after, 0u);
    EXPECT_EQ(threads_after, threads_before);
    EXPECT_EQ(snmp::detail::live_poll_workers(), 0);
    // The bound of a cycle is 300 devices with the default settings. The line names both numbers,
    // so that the devices left waiting can be seen in the log.
    EXPECT_TRUE(log.contains("SNMP: 1000 devices due, polling 300 this cycle; the others wait for a later cycle"));
    // Nothing finished: the devices are left out, not reported as timed out.
    EXPECT_EQ(result["devices"], Json::array());
    // An exit request is not a deadline: the cancelled devices must not be logged as if they had
    // been too slow.
    EXPECT_EQ(log.count("SNMP executor timeout"), 0u);
}

// Past the bound, the devices polled longest ago go first: over cycles every
// device gets its turn.
TEST_F(SnmpPollerWithFakes, DevicesPastTheBoundTakeTheirTurnInLaterCycles) {
    LogLines log;
    Json targets = Json::array();
    for (int i = 1; i <= 5; ++i) {
        std::string ip = "10.0.3." + std::to_string(i);
        tools.answer_from_fixture(ip, "snmpget", SYS_GET_LAST, "system_get.txt");
        targets.push_back({{"device_id", "t" + std::to_string(i)}, {"ip", ip}, {"capabilities", {"system"}}});
    }
    SnmpPollSettings s = settings();
    // With five devices and two per cycle, a full round takes three cycles.
    s.max_devices = 2;
    // Joins the ids in order and marks a failed device with "!", so a single text shows order,
    // membership and success: "t1 t2! ".
    auto ids = [](const Json& devices) {
        std::string out;
        for (const Json& d : devices) out += d["device_id"].get<std::string>() + (d.contains("error") ? "! " : " ");
        return out;
    };
    // Polled now first, in target order; then the remembered ones.
    EXPECT_EQ(ids(SnmpCollector(targets, memory, s).poll_all()["devices"]), "t1 t2 ");
    clock.advance(60);
    // At 1060 t1 and t2 are due again, but t3, t4 and t5 were never polled and go first. Two fit,
    // and the remembered t1 and t2 follow.
    EXPECT_EQ(ids(SnmpCollector(targets, memory, s).poll_all()["devices"]), "t3 t4 t1 t2 ");
    clock.advance(60);
    // At 1120 t5 has never been polled and t1 was last polled at 1000, before t3 and t4 at 1060.
    // These two are chosen, and the result lists them in target order, not in the order of choice.
    EXPECT_EQ(ids(SnmpCollector(targets, memory, s).poll_all()["devices"]), "t1 t5 t2 t3 t4 ");
    // All five are due in each of the three cycles, as 60 have passed even for the devices polled
    // in the one before.
    EXPECT_EQ(log.count("SNMP: 5 devices due, polling 2 this cycle; the others wait for a later cycle"), 3u);
}

TEST_F(SnmpPollerWithFakes, EntryPointChecksTheToolThenTheTargets) {
    LogLines log;
    SnmpPollSettings s = settings();
    // The directory does not exist, so the search for the tool must fail.
    s.commands.search_path = tools.path() + "/nowhere";
    // Without snmpget even unusable targets are not looked at.
    EXPECT_EQ(snmp_metrics(Json::array({{{"no_device_id", 1}}}), memory, s), Json());
    EXPECT_TRUE(log.contains("snmpget not found in PATH, skipping SNMP polling"));

    // With the tool present but no targets, the result is null as well, not an object with an
    // empty list of devices.
    EXPECT_EQ(snmp_metrics(Json::array(), memory, settings()), Json());
    // A target without an id, or with an interval given as text, is a mistake in the
    // configuration. It is thrown to the caller and not turned into a device's error record.
    EXPECT_THROW(snmp_metrics(Json::array({{{"ip", "10.0.0.1"}}}), memory, settings()), std::invalid_argument);
    EXPECT_THROW(snmp_metrics(Json::array({{{"device_id", "x"}, {"interval", "60"}}}), memory, settings()),
                 std::invalid_argument);
    // The targets are checked as a whole before the first request, so none of these calls ran a
    // tool.
    EXPECT_EQ(tools.calls(), "");
}

}  // namespace
}  // namespace qv
