/*
 * Runs the agent's command line parser over a table of argument lists and checks the returned
 * status, the dry run flag and the two output texts.
 */
#include <gtest/gtest.h>

#include "agent/cli.h"

using namespace qv;

TEST(CommandLine, Outcomes) {
    struct Case {
        std::vector<std::string> argv;
        std::optional<int> status;
        bool dry_run;
        std::string out_has, err_has;
    };
    const std::vector<Case> cases = {
        {{"quorvanta-agent"}, std::nullopt, false, "", ""},
        {{"quorvanta-agent", "--dry-run"}, std::nullopt, true, "", ""},
        {{"quorvanta-agent", "--version"}, 0, false, "quorvanta-agent 1.8.1\n", ""},
        {{"quorvanta-agent", "-h"}, 0, false, "Quorvanta monitoring agent", ""},
        {{"quorvanta-agent", "--help"}, 0, false, "Run once and print output without sending data", ""},
        {{"quorvanta-agent", "--dry-run", "extra"}, 2, true, "", "unrecognized arguments: extra"},
        {{"quorvanta-agent", "--bogus"}, 2, false, "", "usage: quorvanta-agent"},
    };
    for (const auto& c : cases) {
        Args args;
        std::string out, err;
        auto status = parse_command_line(c.argv, args, out, err);
        SCOPED_TRACE(c.argv.back());
        EXPECT_EQ(status, c.status);
        // Compared after a failed parse too: "--dry-run extra" gives status 2 with the flag set.
        EXPECT_EQ(args.dry_run, c.dry_run);
        // An empty expected text is found at position 0 of any string, so a row with "" puts no
        // condition on that output.
        EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
        if (c.status == 2) {
            EXPECT_TRUE(out.empty());
        }
    }
}
