// The registry as the collectors describe it: the loop's own collectors, the
// capability map and banner derived from the descriptors, and the two files
// that restate them for an operator (the sudo rules and the README's
// capability table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/collectors.h"
#include "core/debug.h"
#include "core/env.h"
#include "docgen/docgen.h"
#include "support/log_capture.h"

namespace qv {
namespace {

using ::testing::ElementsAreArray;

// Keeps the order of the list, because the tests compare with ElementsAreArray, which checks
// positions as well as names.
std::vector<std::string> names(const CapabilityList& caps) {
    std::vector<std::string> out;
    for (const Capability* cap : caps) out.emplace_back(cap->name);
    return out;
}

// Returns the keys in the object's own iteration order. The tests that expect ping_zulu before
// ping_alpha hold only while Json keeps insertion order rather than sorting its keys.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Reads a file of the source tree named relative to QV_SOURCE_DIR. A file that cannot be opened
// gives an empty string and no error, so callers have to check for that where it matters.
std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names of the timing lines ("{name} ({ms} ms): {result}") among `lines`.
std::vector<std::string> timed_names(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        auto paren = line.find(" (");
        auto ms = line.find(" ms): ");
        // Skips lines that are not timing lines: both marks must be there, with the milliseconds
        // after the parenthesis.
        if (paren == std::string::npos || ms == std::string::npos || ms < paren) continue;
        // Searches backwards from the parenthesis, so a bracket in the result text cannot be taken
        // for the end of the prefix. In "[INFO] load_average (3 ms): 1" the "] " is at 5 and the
        // parenthesis mark at 19, so the name is the 12 characters from 7. A line without a prefix
        // is read from its start.
        auto start = line.rfind("] ", paren);
        std::size_t from = start == std::string::npos ? 0 : start + 2;
        found.push_back(line.substr(from, paren - from));
    }
    return found;
}

// --- the loop's own collectors -------------------------------------------------------

class LoopCollectors : public ::testing::Test {
protected:
    // The timing switch is global, so it is turned on for these tests and off again afterwards to
    // keep timing lines out of others.
    void SetUp() override { set_timing_enabled(true); }
    void TearDown() override { set_timing_enabled(false); }

    // Runs one stage without an uploader, as the empty second member of the context shows. Each
    // call starts with a new sample, while telemetry_ is shared by all the calls of one test.
    Json run(Stage stage, const Json& config) {
        Json sample = Json::object();
        run_collectors(stage, CycleContext{config, {}}, sample, telemetry_, Json::object());
        return sample;
    }
    // Collects across the stages a test runs, so a check on it covers the earlier runs too.
    Json telemetry_ = Json::object();
};

// Covers three kinds of host: an address, a number and an empty string. The names are not in
// alphabetical order, so sorted keys would fail the comparison.
TEST_F(LoopCollectors, PingMembersGiveOneKeyEachInConfigurationOrder) {
    // Port 80 of the loopback may or may not answer: the keys and their
    // order are what is checked, and the null of the hosts that cannot be.
    Json config = Json::parse(R"({"ping": {"zulu": "127.0.0.1", "alpha": 42, "mike": ""}})");
    test::LogLines lines;
    Json sample = run(Stage::sample, config);
    std::vector<std::string> pings;
    // Other collectors of the stage add their keys to the same sample, so only those that begin
    // with "ping_" are compared.
    for (const auto& key : keys(sample))
        if (key.rfind("ping_", 0) == 0) pings.push_back(key);
    EXPECT_EQ(pings, (std::vector<std::string>{"ping_zulu", "ping_alpha", "ping_mike"}));
    EXPECT_TRUE(sample["ping_alpha"].is_null());  // a host that is not text
    EXPECT_TRUE(sample["ping_mike"].is_null());   // an empty name
    // tcp_ping times itself under its own label; the collector adds no line of its own.
    for (const auto& name : timed_names(lines.lines())) EXPECT_NE(name.rfind("ping_", 0), 0u) << name;
}

// Null, false and an empty list must all count as not configured. The exact key lists prove that
// such entries leave out their keys altogether instead of setting them to null.
TEST_F(LoopCollectors, EveryCycleRowsComeFirstAndUnconfiguredOnesEmitNothing) {
    test::LogLines lines;
    Json config = Json::parse(R"({"ping": null, "ipv4": false, "ipv6": null, "snmp_targets": []})");
    Json sample = run(Stage::sample, config);
    if (is_windows()) {
        EXPECT_EQ(keys(sample), (std::vector<std::string>{"handle_count"}));
    } else {
        EXPECT_EQ(keys(sample), (std::vector<std::string>{"load_average", "file_handles_used", "file_handles_limit"}));
        // Only the presence of these two names is checked, so further timing lines do not break
        // the test.
        auto timed = timed_names(lines.lines());
        EXPECT_NE(std::find(timed.begin(), timed.end(), "load_average"), timed.end());
        EXPECT_NE(std::find(timed.begin(), timed.end(), "file_handles_used"), timed.end());
    }
    // Without an uploader the package synchronisation does not run at all.
    Json after = run(Stage::after_sample, Json::parse(R"({"packages": {"scan": true}})"));
    // run() returned a new object, so what the first stage sampled cannot show up here.
    EXPECT_TRUE(after.empty()) << after.dump();
    EXPECT_FALSE(telemetry_.contains("packages_sync")) << telemetry_.dump();
}

// Builds its own context, because run() passes no uploader. With one present the synchronisation
// reports to telemetry even when the scan is off, but it must neither touch the sample nor send
// anything.
TEST_F(LoopCollectors, PackageSyncRunsAfterTheSampleWithTelemetryOnly) {
    int sends = 0;
    Json config = Json::parse(R"({"packages": {"scan": false}})");
    Json sample = Json::object();
    // The uploader counts its calls in sends and answers null, so an unwanted upload shows up as a
    // count above 0.
    CycleContext cycle{config, [&sends](const Json&) {
                           ++sends;
                           return Json(nullptr);
                       }};
    run_collectors(Stage::after_sample, cycle, sample, telemetry_, Json::object());
    EXPECT_TRUE(sample.empty()) << sample.dump();
    EXPECT_EQ(keys(telemetry_), (std::vector<std::string>{"packages_sync"}));
    EXPECT_EQ(sends, 0) << "scan is off";
}

// --- what the descriptors give the probe ---------------------------------------------

TEST(Descriptors, CapabilityMapsKeepTheirNamesAndOrder) {
    // One list holds the capabilities of both systems, and capabilities_on() picks those of one.
    // The expected order is not that of the banner: here fail2ban comes before zfs, while the
    // banner shows it later under Security.
    const CapabilityList all = registry_capabilities();
    EXPECT_THAT(names(capabilities_on(all, Systems::posix)),
                ElementsAreArray({"cpu", "memory", "load_average", "io", "network", "partitions", "file_handles",
                                  "ports", "processes", "temperatures", "fans", "nvidia_gpu", "smart_storage",
                                  "raid_storage", "fail2ban", "zfs", "docker", "qemu", "proxmox", "packages", "snmp"}));
    EXPECT_THAT(names(capabilities_on(all, Systems::windows)),
                ElementsAreArray({"cpu", "memory", "io", "network", "partitions", "file_handles", "ports",
                                  "processes", "temperatures", "fans", "nvidia_gpu", "disk_health",
                                  "software_inventory"}));
    // Each name once, each rank once.
    std::set<std::string_view> seen_names;
    // Unique ranks mean that sorting by rank has a single result, which the order of the README
    // table depends on.
    std::set<int> seen_ranks;
    for (const Capability* cap : all) {
        EXPECT_TRUE(seen_names.insert(cap->name).second) << cap->name;
        EXPECT_TRUE(seen_ranks.insert(cap->rank).second) << cap->name;
    }
}

TEST(Descriptors, BannerGroupsAndHints) {
    const CapabilityList all = registry_capabilities();
    // Turns the groups into one list, with a colon marking each title, so that a single comparison
    // checks titles, members and order. A Storage group holding zfs becomes "Storage:", "zfs".
    auto flat = [](const std::vector<BannerGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) {
            out.push_back(std::string(g.title) + ":");
            for (auto cap : g.capabilities) out.emplace_back(cap);
        }
        return out;
    };
    EXPECT_THAT(flat(banner_groups(all, Systems::posix)),
                ElementsAreArray({"Core Metrics:", "cpu", "memory", "load_average", "io", "network", "partitions",
                                  "file_handles", "ports", "processes", "Hardware Sensors:", "temperatures", "fans",
                                  "nvidia_gpu", "Storage:", "smart_storage", "raid_storage", "zfs", "Services:",
                                  "docker", "qemu", "proxmox", "Security:", "fail2ban", "packages", "Networking:",
                                  "snmp"}));
    // Groups without a capability on the system are left out: Windows has no Services, Security or
    // Networking title, and POSIX has no Inventory.
    EXPECT_THAT(flat(banner_groups(all, Systems::windows)),
                ElementsAreArray({"Core Metrics:", "cpu", "memory", "io", "network", "partitions", "file_handles",
                                  "ports", "processes", "Hardware Sensors:", "temperatures", "fans", "nvidia_gpu",
                                  "Storage:", "disk_health", "Inventory:", "software_inventory"}));
    std::map<std::string_view, std::string_view> hints;
    // The map makes the comparison independent of order. Capabilities without a hint, such as cpu,
    // must not be listed at all, since an extra entry with an empty text would make the maps
    // differ.
    for (const auto& [name, hint] : capability_hints(all)) hints[name] = hint;
    const std::map<std::string_view, std::string_view> expected = {
        {"smart_storage", "requires sudo smartctl"},
        {"raid_storage", "requires sudo mdadm"},
        {"docker", "requires docker group"},
        {"qemu", "requires libvirt group"},
        {"proxmox", "requires Proxmox VE host"},
        {"fail2ban", "requires sudo fail2ban-client"},
        {"packages", "requires dpkg-query, rpm, apk, pacman, or synopkg"},
        {"zfs", "requires zfs permissions"},
        {"nvidia_gpu", "requires NVIDIA driver"},
        {"temperatures", "no accessible sensors"},
        {"fans", "no accessible sensors"},
        {"snmp", "requires net-snmp"},
        {"disk_health", "requires WMI Storage namespace access"},
        {"software_inventory", "requires Uninstall registry key access"},
    };
    EXPECT_EQ(hints, expected);
}

TEST(Descriptors, RowsAndKeysAreStatedOnce) {
    std::set<std::string_view> config_keys;
    std::set<std::string_view> sample_keys;
    for (const CollectorDescriptor* d : COLLECTORS) {
        // An empty configuration key is allowed and may occur more than once, so only keys that
        // are set have to be unique.
        if (!d->config_key.empty()) {
            EXPECT_TRUE(config_keys.insert(d->config_key).second) << d->config_key;
        }
        // Passes when exactly one of the two is there. With rows only, the values compared are
        // false and true; with emit only, true and false. Both together give false twice, neither
        // gives true twice, and each of these fails.
        EXPECT_NE(d->rows.empty(), !d->emit) << d->config_key << ": rows or an emit function, not both";
        for (const CollectorRow& row : d->rows) {
            // Keys are compared across all collectors, because their rows are written into the
            // same sample and a repeated key would collide there.
            EXPECT_TRUE(sample_keys.insert(row.sample_key).second) << row.sample_key;
            EXPECT_TRUE(row.collect) << row.sample_key;
        }
        // A gated collector is one the configuration switches.
        if (d->gate) {
            EXPECT_FALSE(d->config_key.empty());
        }
        // The program name is what the sudo rules and their aliases are built from, so it must not
        // be empty.
        for (const ToolLine& tool : d->tools) EXPECT_FALSE(tool.program.empty());
    }
}

// --- the files generated from the descriptors ------------------------------------------

// The committed copies are the generator's output: a descriptor changed
// without regenerating them fails here.
TEST(GeneratedFiles, CommittedCopiesAreTheGeneratorsOutput) {
    const std::string hint = "differs from the collectors' descriptors; regenerate it with: " +
                             std::string(docgen::REGENERATE_COMMAND);
    EXPECT_EQ(read_source("packaging/sudoers"), docgen::sudoers()) << "packaging/sudoers " << hint;
    const std::string readme = read_source("README.md");
    // Stops here when the README could not be read, before the missing markers make
    // with_capability_table() throw.
    ASSERT_FALSE(readme.empty());
    // Puts a fresh table into the text just read and expects no change. Everything outside the
    // markers is compared with itself, so only the table can differ.
    EXPECT_EQ(readme, docgen::with_capability_table(readme, docgen::capability_table()))
        << "the capability table of README.md " << hint;
}

// (program, arguments) of every command of the Cmnd_Alias lines; the
// directory of the program is dropped, so /usr/sbin and /sbin variants of one
// program are one line.
std::set<std::pair<std::string, std::string>> sudoers_lines(const std::string& text, std::set<std::string>& aliases,
                                                              std::string& user_line) {
    // Join continued lines.
    std::string joined = std::regex_replace(text, std::regex("\\\\\\n"), " ");
    // A set, so that the same command in two directories becomes one entry.
    std::set<std::pair<std::string, std::string>> out;
    std::istringstream in(joined);
    std::string line;
    // The first group is the name of the alias, the second its whole command list. This works on
    // one line at a time only because continuations were joined before.
    const std::regex alias("^Cmnd_Alias\\s+([A-Z0-9_]+)\\s*=\\s*(.*)$");
    while (std::getline(in, line)) {
        std::smatch m;
        // Kept whole, so that the caller can look up each alias name in it.
        if (line.rfind("quorvanta ", 0) == 0) user_line = line;
        if (!std::regex_match(line, m, alias)) continue;
        aliases.insert(m[1]);
        std::string list = m[2];
        // Commands are separated by a comma before the next absolute path.
        std::regex separator(",\\s+(?=/)");
        // Index -1 yields the text between the separators. A comma inside arguments does not split
        // them unless blanks and a slash follow it. The iterator refers to both list and
        // separator, so these have to be named variables that outlive the loop.
        for (std::sregex_token_iterator it(list.begin(), list.end(), separator, -1), end; it != end; ++it) {
            std::string command = std::regex_replace(it->str(), std::regex("^\\s+|\\s+$"), "");
            // In "/usr/sbin/x --version" the first blank is at 11, which gives the path
            // "/usr/sbin/x" and the arguments "--version", stored as ("x", "--version"). Without a
            // blank, the whole command is the path and the arguments are empty.
            std::size_t blank = command.find(' ');
            std::string path = command.substr(0, blank);
            std::string args = blank == std::string::npos ? "" : command.substr(blank + 1);
            out.emplace(path.substr(path.rfind('/') + 1), args);
        }
    }
    return out;
}

// Compares in both directions: a rule that no descriptor asks for fails just as a sudo line
// without a rule does.
TEST(GeneratedSudoRules, AreExactlyTheSudoLinesOfTheDescriptors) {
    std::set<std::string> aliases;
    std::string user_line;
    auto rules = sudoers_lines(docgen::sudoers(), aliases, user_line);
    // Catches a parser that matched nothing, which would otherwise only show as a long difference
    // between the sets.
    ASSERT_FALSE(rules.empty());
    std::set<std::pair<std::string, std::string>> wanted;
    // Tool lines that run without sudo must not lead to a rule, so they are left out of the wanted
    // set.
    for (const ToolLine& tool : registry_tool_lines())
        if (tool.sudo) wanted.emplace(std::string(tool.program), std::string(tool.args));
    EXPECT_EQ(rules, wanted);
    // Every alias is granted to the account.
    for (const auto& name : aliases) EXPECT_NE(user_line.find(name), std::string::npos) << name;
}

// Checks the parser above on a small text, since the comparison of the real rules relies on it.
// Three commands over three continued lines come out as two entries, because x is named in
// /usr/sbin and in /sbin.
TEST(GeneratedSudoRules, ParserJoinsContinuationsAndFoldsDirectories) {
    std::set<std::string> aliases;
    std::string user_line;
    auto rules = sudoers_lines("# comment\nCmnd_Alias QV_X = /usr/sbin/x --version, \\\n"
                               "                 /sbin/x --version, \\\n   /usr/bin/y ^status [a-z]+$\n"
                               "quorvanta ALL = (root) NOPASSWD: QV_X\n",
                               aliases, user_line);
    EXPECT_EQ(rules, (std::set<std::pair<std::string, std::string>>{{"x", "--version"}, {"y", "^status [a-z]+$"}}));
    EXPECT_EQ(aliases, std::set<std::string>{"QV_X"});
}

// A registry of two made-up collectors: a program the generator knows
// (mdadm, named in two directories) and one it does not.
constexpr Capability XTOOL{
    .name = "xtool",
    .rank = 2,
    .section = BannerSection::storage,
    .hint = "requires sudo xtool",
    .posix = CapabilityCheck::sudo_tool("xtool", "--version"),
    .windows = CapabilityCheck::absent(),
    .package = "xtool-utils",
};
// Ranks before xtool although its collector comes second in the table, which tells sorting by rank
// from table order. The empty hint and the '|' in the note exercise the dash and the escaping of
// table cells.
constexpr Capability XRAID{
    .name = "xraid",
    .rank = 1,
    .section = BannerSection::storage,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/mdstat"),
    .windows = CapabilityCheck::always(),
    .group = "disk",
    .group_note = "for the | test",
};
// Fills the collect function that each row needs. The tests only describe the made-up collectors
// and never run them.
Json nothing() { return Json::object(); }

// One line needs sudo and one does not, so "list" must appear neither in the rules nor in the
// README table. The rule for --version comes from the capability's own check instead.
const CollectorDescriptor XTOOL_COLLECTOR{
    .config_key = "xtool",
    .rows = {{"xtool", "", call<nothing>}},
    .gate = &XTOOL,
    .tools = {{"xtool", "^show (a|b)$", true}, {"xtool", "list", false}},
};
// The fourth member of the first tool line is the form shown to readers in place of the regular
// expression; the sudo rules keep the expression itself.
const CollectorDescriptor XRAID_COLLECTOR{
    .config_key = "xraid",
    .rows = {{"xraid", "", call<nothing>}},
    .gate = &XRAID,
    .tools = {{"mdadm", "^--detail /dev/md[0-9]+$", true, "--detail /dev/mdN"}, {"mdadm", "--version", true}},
};
const CollectorTable MADE_UP_TABLE = {&XTOOL_COLLECTOR, &XRAID_COLLECTOR};

// --- a gate on every system its collector exists on -------------------------------------

// "{config key} on {system}" for each system a gated collector of `table`
// exists on while its gate has no check there (`absent`) and its descriptor
// does not state that it runs ungated there: the probe's map of that system
// has no such capability, so nothing would gate the collector.
std::vector<std::string> ungated_systems(const CollectorTable& table) {
    std::vector<std::string> out;
    for (const CollectorDescriptor* d : table) {
        // A collector without a gate runs unconditionally by design, so it has nothing to report.
        if (!d->gate) continue;
        // POSIX is looked at before Windows, which fixes the order of the results for one
        // collector. XTOOL_COLLECTOR gives "xtool on Windows": it exists there, its gate is absent
        // there, and it does not state that it runs ungated.
        for (const auto& [system, name] : {std::pair{Systems::posix, "POSIX"}, std::pair{Systems::windows, "Windows"}})
            if (exists_on(d->systems, system) && !d->gate->exists_on(system) &&
                !exists_on(d->ungated_on, system))
                out.push_back(std::string(d->config_key) + " on " + name);
    }
    return out;
}

// Applies the check to the real registry. An entry in the result names the collector and the
// system that lack a gate.
TEST(Descriptors, EveryGatedCollectorHasItsGateCheckedWhereItExists) {
    EXPECT_THAT(ungated_systems(COLLECTORS), ::testing::IsEmpty());
}

// The mirror image of xtool: checked on Windows and absent on POSIX, so that both directions are
// covered.
constexpr Capability XWIN{
    .name = "xwin",
    .rank = 3,
    .section = BannerSection::storage,
    .hint = "",
    .posix = CapabilityCheck::absent(),
    .windows = CapabilityCheck::of(CapabilityCheck::Kind::wmi_storage),
};
// Has the same gate as XTOOL_COLLECTOR, but exists on POSIX only, so the absent Windows check does
// not matter.
const CollectorDescriptor XTOOL_POSIX_COLLECTOR{
    .config_key = "xtool_posix",
    .rows = {{"xtool_posix", "", call<nothing>}},
    .gate = &XTOOL,
    .systems = Systems::posix,
};
// States no systems and so exists on both, which leaves it without a gate on POSIX.
const CollectorDescriptor XWIN_EVERYWHERE_COLLECTOR{
    .config_key = "xwin",
    .rows = {{"xwin", "", call<nothing>}},
    .gate = &XWIN,
};
// Differs from the one above only in declaring that it runs ungated on POSIX, which must silence
// the report.
const CollectorDescriptor XWIN_UNGATED_ON_POSIX_COLLECTOR{
    .config_key = "xwin_ungated",
    .rows = {{"xwin_ungated", "", call<nothing>}},
    .gate = &XWIN,
    .ungated_on = Systems::posix,
};
// Exists only where its gate has a check.
const CollectorDescriptor XWIN_WINDOWS_COLLECTOR{
    .config_key = "xwin_windows",
    .rows = {{"xwin_windows", "", call<nothing>}},
    .gate = &XWIN,
    .systems = Systems::windows,
};

TEST(Descriptors, ACollectorWhoseGateIsAbsentOnASystemItExistsOnIsReported) {
    // xtool's capability has no Windows check and its descriptor states no
    // systems: on Windows it would run its POSIX code ungated.
    EXPECT_THAT(ungated_systems(MADE_UP_TABLE), ElementsAreArray({"xtool on Windows"}));
    // Each table holds one collector, so a wrong result points to a single descriptor. The failure
    // message reads table.front(), so no table here may be empty.
    const std::vector<std::pair<CollectorTable, std::vector<std::string>>> cases = {
        {{&XTOOL_COLLECTOR}, {"xtool on Windows"}},
        {{&XTOOL_POSIX_COLLECTOR}, {}},
        {{&XRAID_COLLECTOR}, {}},  // checked on both systems
        {{&XWIN_EVERYWHERE_COLLECTOR}, {"xwin on POSIX"}},
        {{&XWIN_WINDOWS_COLLECTOR}, {}},
        {{&XWIN_UNGATED_ON_POSIX_COLLECTOR}, {}},  // stated
    };
    for (const auto& [table, wanted] : cases)
        EXPECT_EQ(ungated_systems(table), wanted) << table.front()->config_key;
}

// Aliases follow the table, not the rank: xtool has rank 2 but comes first. The two mdadm lines
// are repeated for each of its two directories, which makes four commands, while the unknown xtool
// gets /usr/sbin only.
TEST(GeneratedSudoRules, OneAliasPerProgramInEveryDirectoryOfIt) {
    const std::string text = docgen::sudoers(MADE_UP_TABLE);
    // Cuts off the leading comment, so that its wording can change without breaking the comparison
    // of the rules.
    const std::string rules = text.substr(text.find("\nCmnd_Alias"));
    EXPECT_EQ(rules,
              "\nCmnd_Alias QV_XTOOL = /usr/sbin/xtool --version, \\\n"
              "                      /usr/sbin/xtool ^show (a|b)$\n"
              "\nCmnd_Alias QV_MDADM = /usr/sbin/mdadm ^--detail /dev/md[0-9]+$, \\\n"
              "                      /usr/sbin/mdadm --version, \\\n"
              "                      /sbin/mdadm ^--detail /dev/md[0-9]+$, \\\n"
              "                      /sbin/mdadm --version\n"
              "\nquorvanta ALL = (root) NOPASSWD: QV_XTOOL, QV_MDADM\n");
    // The packaged file's comment comes first.
    EXPECT_EQ(text.rfind("# sudo rules of the Quorvanta agent", 0), 0u);
}

// --- the README's capability table -------------------------------------------------------

// Rows of a Markdown table: the cells of each line that starts with '|', with
// "\|" kept inside a cell.
std::vector<std::vector<std::string>> table_rows(const std::string& text) {
    // The separator line under the header also starts with '|' and becomes a row, so the data
    // begins at index 2.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) continue;
        std::vector<std::string> cells;
        std::string current;
        // Starts after the opening '|', which would otherwise produce an empty first cell.
        for (std::size_t i = 1; i < line.size(); ++i) {
            // For "| a | x\|y |" the cells are "a" and "x|y": the escaped bar is added as text and
            // both characters are consumed, while a plain bar ends the cell.
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                current += '|';
                ++i;
            } else if (line[i] == '|') {
                cells.push_back(std::regex_replace(current, std::regex("^\\s+|\\s+$"), ""));
                current.clear();
            } else {
                current += line[i];
            }
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

TEST(GeneratedCapabilityTable, ListsEveryCapabilityOnceByRankWithItsHint) {
    const auto rows = table_rows(docgen::capability_table());
    ASSERT_GE(rows.size(), 2u);
    const std::size_t columns = rows[0].size();
    EXPECT_EQ(rows[0][1], "Hint when missing");
    CapabilityList caps = registry_capabilities();
    // Sorts a copy of the registry's list into the order the table should have, so that row i + 2
    // belongs to capability i.
    std::stable_sort(caps.begin(), caps.end(), [](auto a, auto b) { return a->rank < b->rank; });
    ASSERT_EQ(rows.size(), caps.size() + 2);  // the header and its separator
    for (std::size_t i = 0; i < caps.size(); ++i) {
        const auto& row = rows[i + 2];
        // Stops before cells are indexed. A '|' that was not escaped in a cell would also show
        // here as an extra column.
        ASSERT_EQ(row.size(), columns) << caps[i]->name;
        EXPECT_EQ(row[0], "`" + std::string(caps[i]->name) + "`");
        // A capability without a hint shows a dash, not an empty cell.
        EXPECT_EQ(row[1], caps[i]->hint.empty() ? "–" : caps[i]->hint) << caps[i]->name;
    }
}

TEST(GeneratedCapabilityTable, ShowsEverySudoLineUnderTheCapabilityThatGatesIt) {
    std::set<std::pair<std::string_view, std::string_view>> shown;
    for (const Capability* cap : registry_capabilities())
        for (const ToolLine& line : docgen::capability_sudo_lines(*cap)) {
            EXPECT_TRUE(line.sudo);
            // A line may appear under one capability only; a second insertion fails and names the
            // line.
            EXPECT_TRUE(shown.emplace(line.program, line.args).second) << line.program << " " << line.args;
        }
    std::set<std::pair<std::string_view, std::string_view>> wanted;
    for (const ToolLine& line : registry_tool_lines())
        if (line.sudo) wanted.emplace(line.program, line.args);
    // The sets must be equal, so the table neither hides a sudo line that the rules grant nor
    // shows one that no collector declares.
    EXPECT_EQ(shown, wanted) << "a sudo line of a collector that no capability gates is missing from the README";
    // Lines given as regular expressions show their placeholder form.
    const auto rows = table_rows(docgen::capability_table());
    for (const auto& row : rows) {
        if (row.size() > 4) {
            // Column 4 lists the sudo commands. A '^' there means that a line written as an
            // expression has no form for readers.
            EXPECT_EQ(row[4].find('^'), std::string::npos) << row[0] << ": " << row[4];
        }
    }
}

TEST(GeneratedCapabilityTable, CellsOfMadeUpCapabilities) {
    const auto rows = table_rows(docgen::capability_table(MADE_UP_TABLE));
    // The header, its separator and one row for each of the two capabilities.
    ASSERT_EQ(rows.size(), 4u);
    using Row = std::vector<std::string>;
    // By rank; a '|' stays inside its cell; the shown form where there is one.
    EXPECT_EQ(rows[2], (Row{"`xraid`", "–", "`/proc/mdstat` can be read; always on Windows",
                            "`disk` (for the | test)", "`mdadm --detail /dev/mdN`, `--version`", "–"}));
    // The expression appears as it is, because this line has no separate form to show. The bar
    // inside it has passed through the escaping and comes back as part of the cell.
    EXPECT_EQ(rows[3], (Row{"`xtool`", "requires sudo xtool",
                            "`sudo -n xtool --version` exits with 0; not on Windows", "–",
                            "`xtool --version`, `^show (a|b)$`", "xtool-utils"}));
}

TEST(GeneratedCapabilityTable, ReplacesOnlyTheLinesBetweenTheMarkers) {
    const std::string begin(docgen::TABLE_BEGIN);
    const std::string end(docgen::TABLE_END);
    // Both markers and the text around them stay, while the two old lines give way to a single new
    // one, so the tables need not have the same length.
    EXPECT_EQ(docgen::with_capability_table("# A\n\n" + begin + "\n| old |\n|---|\n" + end + "\n\nafter\n", "| new |\n"),
              "# A\n\n" + begin + "\n| new |\n" + end + "\n\nafter\n");
    // An empty table between adjacent markers.
    EXPECT_EQ(docgen::with_capability_table(begin + "\n" + end + "\n", "| t |\n"), begin + "\n| t |\n" + end + "\n");
    // The markers must stand on lines of their own, in order.
    for (const std::string& readme : {std::string("no markers\n"), begin + "\n| t |\n", end + "\n" + begin + "\n",
                                      "see " + begin + "\n" + end + "\n"}) {
        // Every misplaced marker has to end in an exception, so that a README is never returned
        // without its table being replaced. The four texts have no markers, no end marker, the
        // markers in reverse order, and a begin marker that shares its line with other text.
        EXPECT_THROW(docgen::with_capability_table(readme, "| t |\n"), std::runtime_error) << readme;
    }
}

}  // namespace
}  // namespace qv
