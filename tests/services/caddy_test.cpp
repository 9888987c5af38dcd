/*
 * Runs Caddy configurations through detail::add_config_counts, which adds three summary keys to a
 * record, and reads the collector's options from JSON. The counts are compared as dumped text, so
 * the order of keys and of app names matters as well as the values. The options test covers the
 * default address, an override and two kinds of refused input.
 */
#include "services/caddy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/options.h"
#include "net/http_client.h"
#include "support/json_keys.h"
#include "support/fixtures.h"
#include "support/log_capture.h"

namespace qv::services {
namespace {

using test::keys_of;
using test::LogLines;

TEST(CaddyConfig, Counts) {
    struct Case {
        const char* config;
        const char* expected;  // the three keys as compact JSON, or "throws"
    };
    // Missing paths count as zero, and so does null at apps or at policies. The later rows expect
    // an exception instead, so null is not treated alike at every level.
    const Case cases[] = {
        {R"({"apps":{"http":{"servers":{"a":{},"b":{}}},"tls":{"automation":{"policies":[{}]}}}})",
         R"({"apps_configured":["http","tls"],"http_servers_count":2,"tls_automation_policies":1})"},
        // Member order of the configuration is kept.
        {R"({"apps":{"tls":{},"pki":{},"http":{"servers":{"a":{}}}}})",
         R"({"apps_configured":["tls","pki","http"],"http_servers_count":1,"tls_automation_policies":0})"},
        {R"({"admin":{"listen":"localhost:2019"}})",
         R"({"apps_configured":[],"http_servers_count":0,"tls_automation_policies":0})"},
        {R"({"apps":null})", R"({"apps_configured":[],"http_servers_count":0,"tls_automation_policies":0})"},
        {R"({"apps":{"tls":{"automation":{"policies":null}}}})",
         R"({"apps_configured":["tls"],"http_servers_count":0,"tls_automation_policies":0})"},
        // Present but null, or of the wrong kind, on the other paths: a failure.
        {R"({"apps":{"http":null}})", "throws"},
        {R"({"apps":{"http":{"servers":null}}})", "throws"},
        {R"({"apps":{"tls":{"automation":[]}}})", "throws"},
        {R"({"apps":{"tls":{"automation":{"policies":{}}}}})", "throws"},
        {R"({"apps":[]})", "throws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // A fresh record for each case, since the comparison covers the whole object and keys from
        // an earlier case would show up in it.
        Json record = Json::object();
        // Converted to std::string so that the text is compared, not the two pointers.
        if (std::string(c.expected) == "throws") {
            EXPECT_ANY_THROW(detail::add_config_counts(Json::parse(c.config), record));
        } else {
            detail::add_config_counts(Json::parse(c.config), record);
            EXPECT_EQ(record.dump(), c.expected);
        }
    }
}

TEST(CaddyOptionsTest, FromConfiguration) {
    EXPECT_EQ(CaddyOptions{}.admin_api_url, "http://localhost:2019");
    EXPECT_EQ(CaddyOptions::from_json(Json::parse(R"({"admin_api_url": "http://h:1"})")).admin_api_url, "http://h:1");
    // An unknown key is refused, so a misspelt option does not silently leave the default in
    // force. The next line does the same for a known key of the wrong type.
    EXPECT_THROW(CaddyOptions::from_json(Json::parse(R"({"url": "x"})")), OptionError);
    EXPECT_THROW(CaddyOptions::from_json(Json::parse(R"({"admin_api_url": 1})")), OptionError);
}

}  // namespace
}  // namespace qv::services
