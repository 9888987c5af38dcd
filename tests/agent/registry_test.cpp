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
#include "support/log_capture.h"

namespace qv {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> names(const CapabilityList& caps) {
    std::vector<std::string> out;
    for (const Capability* cap : caps) out.emplace_back(cap->name);
    return out;
}

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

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
        if (paren == std::string::npos || ms == std::string::npos || ms < paren) continue;
        auto start = line.rfind("] ", paren);
        std::size_t from = start == std::string::npos ? 0 : start + 2;
        found.push_back(line.substr(from, paren - from));
    }
    return found;
}

// --- the loop's own collectors -------------------------------------------------------

class LoopCollectors : public ::testing::Test {
protected:
    void SetUp() override { set_timing_enabled(true); }
    void TearDown() override { set_timing_enabled(false); }

    Json run(Stage stage, const Json& config) {
        Json sample = Json::object();
        run_collectors(stage, CycleContext{config, {}}, sample, telemetry_, Json::object());
        return sample;
    }
    Json telemetry_ = Json::object();
};

TEST_F(LoopCollectors, PingMembersGiveOneKeyEachInConfigurationOrder) {
    // Port 80 of the loopback may or may not answer: the keys and their
    // order are what is checked, and the null of the hosts that cannot be.
    Json config = Json::parse(R"({"ping": {"zulu": "127.0.0.1", "alpha": 42, "mike": ""}})");
    test::LogLines lines;
    Json sample = run(Stage::sample, config);
    std::vector<std::string> pings;
    for (const auto& key : keys(sample))
        if (key.rfind("ping_", 0) == 0) pings.push_back(key);
    EXPECT_EQ(pings, (std::vector<std::string>{"ping_zulu", "ping_alpha", "ping_mike"}));
    EXPECT_TRUE(sample["ping_alpha"].is_null());  // a host that is not text
    EXPECT_TRUE(sample["ping_mike"].is_null());   // an empty name
    // tcp_ping times itself under its own label; the collector adds no line of its own.
    for (const auto& name : timed_names(lines.lines())) EXPECT_NE(name.rfind("ping_", 0), 0u) << name;
}

TEST_F(LoopCollectors, EveryCycleRowsComeFirstAndUnconfiguredOnesEmitNothing) {
    test::LogLines lines;
    Json config = Json::parse(R"({"ping": null, "ipv4": false, "ipv6": null, "snmp_targets": []})");
    Json sample = run(Stage::sample, config);
    if (is_windows()) {
        EXPECT_EQ(keys(sample), (std::vector<std::string>{"handle_count"}));
    } else {
        EXPECT_EQ(keys(sample), (std::vector<std::string>{"load_average", "file_handles_used", "file_handles_limit"}));
        auto timed = timed_names(lines.lines());
        EXPECT_NE(std::find(timed.begin(), timed.end(), "load_average"), timed.end());
        EXPECT_NE(std::find(timed.begin(), timed.end(), "file_handles_used"), timed.end());
    }
    // Without an uploader the package synchronisation does not run at all.
    Json after = run(Stage::after_sample, Json::parse(R"({"packages": {"scan": true}})"));
    EXPECT_TRUE(after.empty()) << after.dump();
    EXPECT_FALSE(telemetry_.contains("packages_sync")) << telemetry_.dump();
}

TEST_F(LoopCollectors, PackageSyncRunsAfterTheSampleWithTelemetryOnly) {
    int sends = 0;
    Json config = Json::parse(R"({"packages": {"scan": false}})");
    Json sample = Json::object();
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
    const CapabilityList all = registry_capabilities();
    EXPECT_THAT(names(capabilities_on(all, false)),
                ElementsAreArray({"cpu", "memory", "load_average", "io", "network", "partitions", "file_handles",
                                  "ports", "processes", "temperatures", "fans", "nvidia_gpu", "smart_storage",
                                  "raid_storage", "fail2ban", "zfs", "docker", "qemu", "proxmox", "packages", "snmp"}));
    EXPECT_THAT(names(capabilities_on(all, true)),
                ElementsAreArray({"cpu", "memory", "io", "network", "partitions", "file_handles", "ports",
                                  "processes", "temperatures", "fans", "nvidia_gpu", "disk_health",
                                  "software_inventory"}));
    // Each name once, each rank once.
    std::set<std::string_view> seen_names;
    std::set<int> seen_ranks;
    for (const Capability* cap : all) {
        EXPECT_TRUE(seen_names.insert(cap->name).second) << cap->name;
        EXPECT_TRUE(seen_ranks.insert(cap->rank).second) << cap->name;
    }
}

TEST(Descriptors, BannerGroupsAndHints) {
    const CapabilityList all = registry_capabilities();
    auto flat = [](const std::vector<BannerGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) {
            out.push_back(std::string(g.title) + ":");
            for (auto cap : g.capabilities) out.emplace_back(cap);
        }
        return out;
    };
    EXPECT_THAT(flat(banner_groups(all, false)),
                ElementsAreArray({"Core Metrics:", "cpu", "memory", "load_average", "io", "network", "partitions",
                                  "file_handles", "ports", "processes", "Hardware Sensors:", "temperatures", "fans",
                                  "nvidia_gpu", "Storage:", "smart_storage", "raid_storage", "zfs", "Services:",
                                  "docker", "qemu", "proxmox", "Security:", "fail2ban", "packages", "Networking:",
                                  "snmp"}));
    EXPECT_THAT(flat(banner_groups(all, true)),
                ElementsAreArray({"Core Metrics:", "cpu", "memory", "io", "network", "partitions", "file_handles",
                                  "ports", "processes", "Hardware Sensors:", "temperatures", "fans", "nvidia_gpu",
                                  "Storage:", "disk_health", "Inventory:", "software_inventory"}));
    std::map<std::string_view, std::string_view> hints;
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
        if (!d->config_key.empty()) {
            EXPECT_TRUE(config_keys.insert(d->config_key).second) << d->config_key;
        }
        EXPECT_NE(d->rows.empty(), !d->emit) << d->config_key << ": rows or an emit function, not both";
        for (const CollectorRow& row : d->rows) {
            EXPECT_TRUE(sample_keys.insert(row.sample_key).second) << row.sample_key;
            EXPECT_TRUE(row.collect) << row.sample_key;
        }
        // A gated collector is one the configuration switches.
        if (d->gate) {
            EXPECT_FALSE(d->config_key.empty());
        }
        for (const ToolLine& tool : d->tools) EXPECT_FALSE(tool.program.empty());
    }
}

// --- the sudo rules of the package -----------------------------------------------------

// (program, arguments) of every command of the Cmnd_Alias lines; the
// directory of the program is dropped, so /usr/sbin and /sbin variants of one
// program are one line.
std::set<std::pair<std::string, std::string>> sudoers_lines(const std::string& text, std::set<std::string>& aliases,
                                                              std::string& user_line) {
    // Join continued lines.
    std::string joined = std::regex_replace(text, std::regex("\\\\\\n"), " ");
    std::set<std::pair<std::string, std::string>> out;
    std::istringstream in(joined);
    std::string line;
    const std::regex alias("^Cmnd_Alias\\s+([A-Z0-9_]+)\\s*=\\s*(.*)$");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("quorvanta ", 0) == 0) user_line = line;
        if (!std::regex_match(line, m, alias)) continue;
        aliases.insert(m[1]);
        std::string list = m[2];
        // Commands are separated by a comma before the next absolute path.
        std::regex separator(",\\s+(?=/)");
        for (std::sregex_token_iterator it(list.begin(), list.end(), separator, -1), end; it != end; ++it) {
            std::string command = std::regex_replace(it->str(), std::regex("^\\s+|\\s+$"), "");
            std::size_t blank = command.find(' ');
            std::string path = command.substr(0, blank);
            std::string args = blank == std::string::npos ? "" : command.substr(blank + 1);
            out.emplace(path.substr(path.rfind('/') + 1), args);
        }
    }
    return out;
}

TEST(PackagedSudoRules, AreExactlyTheSudoLinesOfTheDescriptors) {
    std::set<std::string> aliases;
    std::string user_line;
    auto rules = sudoers_lines(read_source("packaging/sudoers"), aliases, user_line);
    ASSERT_FALSE(rules.empty());
    std::set<std::pair<std::string, std::string>> wanted;
    for (const ToolLine& tool : registry_tool_lines())
        if (tool.sudo) wanted.emplace(std::string(tool.program), std::string(tool.args));
    EXPECT_EQ(rules, wanted);
    // Every alias is granted to the account.
    for (const auto& name : aliases) EXPECT_NE(user_line.find(name), std::string::npos) << name;
}

TEST(PackagedSudoRules, ParserJoinsContinuationsAndFoldsDirectories) {
    std::set<std::string> aliases;
    std::string user_line;
    auto rules = sudoers_lines("# comment\nCmnd_Alias QV_X = /usr/sbin/x --version, \\\n"
                               "                 /sbin/x --version, \\\n   /usr/bin/y ^status [a-z]+$\n"
                               "quorvanta ALL = (root) NOPASSWD: QV_X\n",
                               aliases, user_line);
    EXPECT_EQ(rules, (std::set<std::pair<std::string, std::string>>{{"x", "--version"}, {"y", "^status [a-z]+$"}}));
    EXPECT_EQ(aliases, std::set<std::string>{"QV_X"});
}

// --- the README's capability table -------------------------------------------------------

// Capability -> hint cell of the table under "What each capability needs".
std::map<std::string, std::string> readme_capabilities(const std::string& text) {
    std::map<std::string, std::string> out;
    auto section = text.find("### What each capability needs");
    if (section == std::string::npos) return out;
    std::istringstream in(text.substr(section));
    std::string line;
    bool in_table = false;
    int hint_column = -1;
    while (std::getline(in, line)) {
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        std::vector<std::string> cells;
        std::stringstream row(line.substr(1));
        std::string cell;
        while (std::getline(row, cell, '|')) cells.push_back(std::regex_replace(cell, std::regex("^\\s+|\\s+$"), ""));
        if (!in_table) {
            in_table = true;
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i].rfind("Hint", 0) == 0) hint_column = static_cast<int>(i);
            continue;
        }
        if (cells.empty() || cells[0].size() < 3 || cells[0].front() != '`') continue;  // separator, "(none)"
        std::string hint = hint_column >= 0 && hint_column < static_cast<int>(cells.size()) ? cells[hint_column] : "?";
        out[cells[0].substr(1, cells[0].size() - 2)] = hint == "–" ? "" : hint;
    }
    return out;
}

TEST(ReadmeCapabilityTable, ListsEveryCapabilityWithItsHint) {
    auto table = readme_capabilities(read_source("README.md"));
    std::map<std::string, std::string> wanted;
    for (const Capability* cap : registry_capabilities()) wanted[std::string(cap->name)] = std::string(cap->hint);
    EXPECT_EQ(table, wanted);
}

}  // namespace
}  // namespace qv
