// needs: linux sh
#include "core/tool_run.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace qv {
namespace {

using Kind = ToolError::Kind;

// A small program of the test's own: `script` run by /bin/sh.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The kind and message of the ToolError a run throws; kind nullopt when it
// throws none.
struct Thrown {
    std::optional<Kind> kind;
    std::string message;
    // Not a status the tests expect, so a result that was never filled in cannot pass for exit
    // status 0.
    int returncode = -1;
};
// Catches ToolError alone; any other exception leaves the function and fails the test that called
// it.
Thrown thrown_by(const std::vector<std::string>& cmd, const ToolRunOptions& options) {
    try {
        run_tool(cmd, options);
    } catch (const ToolError& e) {
        return {e.kind, e.what(), e.returncode};
    }
    return {};
}

TEST(ToolRun, OutputsAreKeptApartOrMergedAndBounded) {
    // When merged, the bound applies to the joined text: 15 leaves the ten digits and `abcde`.
    // Apart, it applies to each stream, so 4 leaves `0123` and `abcd`. Merged output leaves `err`
    // empty.
    struct Case {
        const char* what;
        bool merge;
        std::size_t max_output;
        const char* out;
        const char* err;
        bool truncated;
    } cases[] = {
        {"apart", false, DEFAULT_MAX_OUTPUT, "0123456789", "abcdefghij", false},
        {"merged: standard error after standard output", true, DEFAULT_MAX_OUTPUT, "0123456789abcdefghij", "", false},
        {"merged, cut at the bound", true, 15, "0123456789abcde", "", true},
        {"apart, each stream cut at the bound", false, 4, "0123", "abcd", true},
    };
    for (const auto& c : cases) {
        ToolRunOptions options;
        options.merge_stderr = c.merge;
        options.max_output = c.max_output;
        ToolOutput r = run_tool(sh("printf 0123456789; printf abcdefghij >&2; exit 4"), options);
        EXPECT_EQ(r.returncode, 4) << c.what;  // no `check`: a status is a result
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.truncated, c.truncated) << c.what;
    }
}

TEST(ToolRun, RunsWithoutAUsableResultThrowTheirKind) {
    ToolRunOptions check;
    // Only with `check` does a non-zero status become an error; the same option lets `exit 0`
    // through below.
    check.check = true;
    Thrown status = thrown_by(sh("exit 3"), check);
    EXPECT_EQ(status.kind, Kind::exit_status);
    // The message joins the arguments with plain blanks and adds no quotes, so the script appears
    // as bare words.
    EXPECT_EQ(status.message, "Command '/bin/sh -c exit 3' returned non-zero exit status 3");
    EXPECT_EQ(status.returncode, 3);
    EXPECT_EQ(thrown_by(sh("exit 0"), check).kind, std::nullopt);

    Thrown missing = thrown_by({"/nonexistent/qv-no-such-tool"}, {});
    EXPECT_EQ(missing.kind, Kind::not_found);
    EXPECT_EQ(missing.message.rfind("ENOENT", 0), 0u) << missing.message;

    ToolRunOptions short_limit;
    short_limit.timeout = 0.3;
    auto start = std::chrono::steady_clock::now();
    // `exec` puts `sleep` in the place of the shell, so the process that is ended is the sleeping
    // one itself.
    Thrown slow = thrown_by(sh("exec sleep 30"), short_limit);
    // Wide enough for a busy machine, yet well under 30 s, so only the 0.3 s limit can explain the
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(slow.kind, Kind::timed_out);
}

TEST(ToolRun, EnvironmentIsTheCallersWhenGiven) {
    ToolRunOptions options;
    // PATH is listed as well because the given environment stands in for the default one. The
    // variable is expanded by the child's shell, so the output shows what really reached it.
    options.env = Environment{{"QV_TOOL_RUN_MARK", "given"}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(run_tool(sh("printf %s \"$QV_TOOL_RUN_MARK\""), options).out, "given");
}

TEST(ToolAvailable, TrueOnlyForStatusZeroAndATimeOutIsLogged) {
    // Collects what is logged from here on, so it has to exist before the first call.
    test::LogLines lines;
    ToolRunOptions options;
    options.timeout = 0.3;
    EXPECT_TRUE(tool_available(sh("exit 0"), options, "check timed out"));
    EXPECT_FALSE(tool_available(sh("exit 1"), options, "check timed out"));
    EXPECT_FALSE(tool_available({"/nonexistent/qv-no-such-tool"}, options, "check timed out"));
    EXPECT_TRUE(lines.at(LogLevel::error).empty());  // failures other than a time-out are silent
    EXPECT_FALSE(tool_available(sh("exec sleep 30"), options, "check timed out"));
    // One time-out gives exactly one line, the caller's message word for word.
    EXPECT_EQ(lines.at(LogLevel::error), (std::vector<std::string>{"check timed out"}));
    EXPECT_FALSE(tool_available(sh("exec sleep 30"), options));  // no message: nothing logged
    // Still the single line from the call before, so the run without a message added none.
    EXPECT_EQ(lines.at(LogLevel::error).size(), 1u);
}

}  // namespace
}  // namespace qv
