// needs: linux sh
#include <gtest/gtest.h>

#include <filesystem>

#include "snmp/snmp.h"
#include "snmp/snmp_command.h"
#include "core/text.h"
#include "snmp/fake_snmp_tools.h"

namespace qv {
namespace {

using Args = std::vector<std::string>;

// The fake net-snmp tools are /bin/sh scripts; the private configuration
// file itself is tested on every system (private_config_test.cpp).

class SnmpRunCommand : public ::testing::Test {
protected:
    test::FakeSnmpTools tools;
    SnmpOutput run(const std::string& last, double timeout = 5, const std::string& config = {}) {
        return snmp::detail::run_snmp_cmd("snmpget", {"-On", "10.0.0.1", last}, timeout, config, tools.path());
    }
};

TEST_F(SnmpRunCommand, FailuresAreSortedByTheToolsErrorText) {
    struct Case {
        const char* err;
        const char* type;
    };
    // The second text shows that letter case does not matter. The third mentions both a time-out
    // and authentication and must still count as a time-out. Text that matches neither group, the
    // empty one included, ends as snmp_error.
    const std::vector<Case> cases = {
        {"Timeout: No Response from 10.0.0.1.\n", "timeout"},
        {"  nO rEsPoNsE  ", "timeout"},
        {"Timeout while authenticating", "timeout"},
        {"Authentication failure (incorrect password, community or key)", "auth_error"},
        {"snmpget: Unknown user name", "auth_error"},
        {"USM generic error", "auth_error"},
        {"Error in packet\nReason: (noSuchName) There is no such variable name in this MIB.", "snmp_error"},
        {"", "snmp_error"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // Gives 1.1 to 1.8, a fresh key for each case, so an answer set for an earlier case cannot
        // be picked up.
        std::string last = "1." + std::to_string(++n);
        tools.answer("10.0.0.1", "snmpget", last, "", 1, c.err);
        SnmpOutput r = run(last);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(r.error->type, c.type);
        // The message is the tool's text without outer blanks and with its letter case kept: "  nO
        // rEsPoNsE  " comes back as "nO rEsPoNsE".
        EXPECT_EQ(r.error->message, trim(c.err));
    }
}

TEST_F(SnmpRunCommand, SuccessMissingToolTimeoutAndUndecodableOutput) {
    // A tool that ends well without printing anything is a success with empty output, not an
    // error.
    tools.answer("10.0.0.1", "snmpget", "1.1", "");
    SnmpOutput empty = run("1.1");
    EXPECT_FALSE(empty.error.has_value());
    EXPECT_EQ(empty.out, "");

    SnmpOutput missing = snmp::detail::run_snmp_cmd("snmpget", {"1.1"}, 5, {}, tools.path() + "/nowhere");
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->type, "unknown");
    EXPECT_NE(missing.error->message.find("snmpget"), std::string::npos);

    tools.answer("10.0.0.1", "snmpget", "1.2", ".1.2 = INTEGER: 1\n");
    tools.delay("10.0.0.1", "snmpget", "1.2", 5);
    auto start = std::chrono::steady_clock::now();
    SnmpOutput slow = run("1.2", 0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_TRUE(slow.error.has_value());
    EXPECT_EQ(slow.error->to_json(), (Json{{"type", "timeout"}, {"message", "Command timed out after 0.3s"}}));

    // The bytes 0xff and 0xfe never occur in UTF-8, so this output cannot be decoded although the
    // tool itself succeeds.
    tools.answer("10.0.0.1", "snmpget", "1.3", ".1.3 = STRING: \"\xff\xfe\"\n");
    SnmpOutput bad = run("1.3");
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_EQ(bad.error->type, "unknown");
}

TEST_F(SnmpRunCommand, SecretsTravelInAPrivateFileThatIsGoneAfterwards) {
    tools.answer("10.0.0.1", "snmpget", "1.1", ".1.1 = INTEGER: 1\n");
    SnmpBaseArgs base = snmp::detail::build_base_args(
        {{"version", "v3"}, {"username", "mon"}, {"security_level", "auth_priv"}, {"auth_password", "s3cret-auth"},
         {"priv_password", "s3cret-priv"}, {"ip", "10.0.0.1"}});
    Args args = base.args;
    // The base arguments end with the address, so what the tool is to read is appended after them.
    args.push_back("1.1");
    SnmpOutput r = snmp::detail::run_snmp_cmd("snmpget", args, 5, base.private_config, tools.path());
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    EXPECT_EQ(tools.conf_seen(), "defAuthPassphrase \"s3cret-auth\"\ndefPrivPassphrase \"s3cret-priv\"\n");
    EXPECT_EQ(tools.mode_seen(), "600 700 ");
    // The recorded command line names the user and the protocols but neither pass phrase, which
    // the tool saw in the configuration file alone.
    EXPECT_EQ(tools.calls(), "snmpget -t 5 -r 1 -On -v3 -l authPriv -u mon -a SHA -x AES 10.0.0.1 1.1\n");
    // The private directory came after the system's configuration and is gone.
    ASSERT_FALSE(tools.dir_seen().empty());
    EXPECT_FALSE(std::filesystem::exists(tools.dir_seen()));
}

}  // namespace
}  // namespace qv
