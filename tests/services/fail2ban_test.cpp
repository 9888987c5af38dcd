#include "services/fail2ban.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/debug.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace qv::services {
namespace {

using test::LogLines;

// Outputs captured from fail2ban 1.0.2 with jails sshd and recidive and two
// addresses banned in sshd.
TEST(Fail2banParse, JailList) {
    EXPECT_EQ(detail::parse_jail_list(test::read_fixture("services/fail2ban_status.txt")), (std::vector<std::string>{"recidive", "sshd"}));
    struct Case {
        const char* output;
        std::vector<std::string> jails;
    };
    const Case cases[] = {
        {"`- Jail list:\tsshd, recidive\n", {"sshd", "recidive"}},
        // An empty list line is passed over for a later one.
        {"|- Jail list:\n`- Jail list: a ,b\n", {"a", "b"}},
        {"Status\n|- Number of jail:\t0\n`- Jail list:\t\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(detail::parse_jail_list(c.output), c.jails);
    }
}

TEST(Fail2banParse, JailStatus) {
    EXPECT_EQ(detail::parse_jail_status("sshd", test::read_fixture("services/fail2ban_status_sshd.txt")).dump(),
              R"({"name":"sshd","currently_failed":0,"total_failed":0,"currently_banned":2,"total_banned":2,)"
              R"("banned_ips":["192.0.2.1","2001:db8::7"]})");
    struct Case {
        const char* output;
        const char* expected;
    };
    const Case cases[] = {
        {"|  |- Currently failed:\t3\n|  |- Total failed:\t10\n   |- Currently banned:\t1\n   |- Total banned:\t4\n"
         "   `- Banned IP list:\t203.0.113.5   2001:db8:0:1::ff\n",
         R"({"name":"j","currently_failed":3,"total_failed":10,"currently_banned":1,"total_banned":4,)"
         R"("banned_ips":["203.0.113.5","2001:db8:0:1::ff"]})"},
        // A counter that is not an integer stays 0; an empty list stays empty;
        // other lines are ignored.
        {"Status for the jail: j\n|- Currently failed:\tmany\n`- Banned IP list:\t\n|- File list:\t/x:y\n",
         R"({"name":"j","currently_failed":0,"total_failed":0,"currently_banned":0,"total_banned":0,"banned_ips":[]})"},
        {"", R"({"name":"j","currently_failed":0,"total_failed":0,"currently_banned":0,"total_banned":0,"banned_ips":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(detail::parse_jail_status("j", c.output).dump(), c.expected);
    }
}

TEST(Fail2banParse, Version) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.0.2\n", "1.0.2"},
        {"v0.11.2", "0.11.2"},
        // The first run of digits and dots wins, also inside a word.
        {"Fail2Ban v0.11.2", "2"},
        {"  no digits here \n", "no digits here"},
        {"", ""},
        {"v.", "."},
        {"x9", "9"}};
    for (const auto& [output, version] : cases) EXPECT_EQ(detail::parse_fail2ban_version(output), version) << output;
    // A run of a million digits is read, not a stack overflow.
    std::string long_run(1000000, '7');
    EXPECT_EQ(detail::parse_fail2ban_version("v" + long_run + " x"), long_run);
}

}  // namespace
}  // namespace qv::services
