// The loop's own rows: which keys a configuration gives, in which order, and
// which label each call is timed under.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/loop_collectors.h"
#include "core/debug.h"
#include "support/log_capture.h"

namespace qv {
namespace {

// Names of the timing lines ("{name} ({ms} ms): {result}") among `lines`.
std::vector<std::string> timed_names(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        auto paren = line.find(" (");
        auto ms = line.find(" ms): ");
        if (paren == std::string::npos || ms == std::string::npos || ms < paren) continue;
        auto start = line.rfind("] ", paren);
        names.push_back(line.substr(start == std::string::npos ? 0 : start + 2,
                                    paren - (start == std::string::npos ? 0 : start + 2)));
    }
    return names;
}

class LoopRows : public ::testing::Test {
protected:
    void SetUp() override { set_timing_enabled(true); }
    void TearDown() override { set_timing_enabled(false); }

    Json run(LoopStage stage, const Json& config) {
        Json sample = Json::object();
        LoopContext context{config, nullptr};
        run_loop_collectors(stage, context, sample, telemetry_);
        return sample;
    }
    Json telemetry_ = Json::object();
};

TEST_F(LoopRows, PingMembersGiveOneKeyEachInConfigurationOrder) {
    // Port 80 of the loopback may or may not answer: the keys and their
    // order are what is checked, and the null of the hosts that cannot be.
    Json config = Json::parse(R"({"ping": {"zulu": "127.0.0.1", "alpha": 42, "mike": ""}})");
    test::LogLines lines;
    Json sample = run(LoopStage::after_registry, config);
    std::vector<std::string> keys;
    for (const auto& [k, v] : sample.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ping_zulu", "ping_alpha", "ping_mike"}));
    EXPECT_TRUE(sample["ping_alpha"].is_null());  // a host that is not text
    EXPECT_TRUE(sample["ping_mike"].is_null());   // an empty name
    // tcp_ping times itself under its own label; the row adds no line of its own.
    for (const auto& name : timed_names(lines.lines())) EXPECT_EQ(name, "tcp_ping");
}

TEST_F(LoopRows, RowsThatAreNotConfiguredEmitNothing) {
    Json config = Json::parse(R"({"ping": null, "ipv4": false, "ipv6": null, "snmp_targets": []})");
    Json sample = run(LoopStage::after_registry, config);
    EXPECT_TRUE(sample.empty()) << sample.dump();
    // Without an uploader the package synchronisation does not run at all.
    Json after = run(LoopStage::after_collection, Json::parse(R"({"packages": {"scan": true}})"));
    EXPECT_TRUE(after.empty()) << after.dump();
    EXPECT_FALSE(telemetry_.contains("packages_sync")) << telemetry_.dump();
}

TEST_F(LoopRows, OwnRowsAreTimedUnderTheirNames) {
    test::LogLines lines;
    Json sample = run(LoopStage::before_registry, Json::object());
    ASSERT_TRUE(sample.contains("load_average"));
    auto names = timed_names(lines.lines());
    EXPECT_NE(std::find(names.begin(), names.end(), "load_average"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "file_handles_used"), names.end());
}

}  // namespace
}  // namespace qv
