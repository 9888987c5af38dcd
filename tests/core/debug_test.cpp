/*
 * Checks what the logger writes, which error lines a capture keeps, how calls and scopes are
 * timed, how outside text is made fit for a log line, and that a registered secret in a log line
 * fails a test. Nearly every test first puts up a test::LogLines, which holds the written lines so
 * that their prefix, text and number can be compared. The tests that switch timing on switch it
 * off again before they end.
 */
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <regex>
#include <thread>

#include "core/debug.h"
#include "support/log_capture.h"
#include "support/secret_scan.h"

using namespace qv;

TEST(Log, LevelFilterAndCapture) {
    test::LogLines logs("error");
    start_log_capture();
    log("an info line");
    log("an error line", LogLevel::error);
    log("a critical line", LogLevel::critical);
    // Raising the level midway separates the two outputs. The second error line is now below the
    // level, so it is captured but not written, while the critical line before it was written but
    // not captured.
    set_log_level("critical");
    log("a second error line", LogLevel::error);
    auto captured = stop_log_capture();
    EXPECT_EQ(captured, (std::vector<std::string>{"an error line", "a second error line"}))
        << "error lines are captured whether written or not; critical never";
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[ERROR\]\[thread#\d+\] an error line\n)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[CRITICAL\]\[thread#\d+\] a critical line\n)")));
}

// "verbose" names no level, and the threshold falls back to info: the debug line is dropped and
// the info line passes.
TEST(Log, UnknownLevelLogsAsInfo) {
    test::LogLines logs("verbose");
    log("debug hidden", LogLevel::debug);
    log("info shown");
    EXPECT_FALSE(logs.contains("debug hidden"));
    EXPECT_TRUE(logs.contains("[INFO]"));
}

TEST(Log, MultiLineMessageHasOnePrefix) {
    test::LogLines logs;
    log("{\n  \"a\": 1\n}", LogLevel::debug);
    ASSERT_EQ(logs.lines().size(), 1u);
    // The search text starts with the bracket that closes the prefix, so the message must follow
    // it directly, with its inner line breaks unescaped.
    EXPECT_NE(logs.lines()[0].find("] {\n  \"a\": 1\n}\n"), std::string::npos);
}

TEST(LogCapture, StartStopEdges) {
    test::LogLines logs;
    EXPECT_TRUE(stop_log_capture().empty()) << "no capture started";
    start_log_capture();
    log("lost", LogLevel::error);
    start_log_capture();  // discards the first capture
    log("kept", LogLevel::error);
    EXPECT_EQ(stop_log_capture(), std::vector<std::string>{"kept"});
    // Stopping also ends the capture, so a second stop finds nothing.
    EXPECT_TRUE(stop_log_capture().empty());
}

TEST(LogCapture, OtherThreadsDoNotEnterTheCapture) {
    test::LogLines logs;
    start_log_capture();
    // The join comes before the caller logs, so a worker line that got into the capture would be
    // there by the time it is stopped.
    std::thread([] { log("from a worker", LogLevel::error); }).join();
    log("from the caller", LogLevel::error);
    EXPECT_EQ(stop_log_capture(), std::vector<std::string>{"from the caller"});
}

TEST(Log, LinesOfThreadsNeverInterleave) {
    test::LogLines logs("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log(std::string(100, static_cast<char>('a' + t)));
        });
    for (auto& th : threads) th.join();
    // Each thread repeats one letter of its own 100 times, so a line mixed from two threads
    // matches none of the four alternatives. Four threads with 200 lines each give the 800
    // expected.
    std::regex whole(R"(\[INFO\]\[thread#\d+\] (a{100}|b{100}|c{100}|d{100})\n)");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(Timing, WrapperWritesOnlyInDryRun) {
    test::LogLines logs;
    // Wrapped once and called under both settings: the first call writes nothing and the second
    // does, so the switch is read at the call, not when wrapping.
    auto wrapped = debug("cpu_count", [] { return Json(4); });
    set_timing_enabled(false);
    EXPECT_EQ(wrapped(), 4);
    EXPECT_TRUE(logs.lines().empty());

    set_timing_enabled(true);
    EXPECT_EQ(wrapped(), 4);
    auto none = debug("nothing", [] { return Json(); });
    none();
    // The return type must be spelled out: a body that only throws would be deduced as void.
    auto thrower = debug("fails", []() -> Json { throw std::runtime_error("boom"); });
    EXPECT_THROW(thrower(), std::runtime_error);
    set_timing_enabled(false);

    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u) << "no timing line for a failed call";
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[DEBUG\]\[thread#\d+\] cpu_count \(\d+ ms\): 4\n)")));
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(nothing \(\d+ ms\): null\n)")));
}

TEST(Timing, ScopeFormLogsAlsoWhenLeftByAFailure) {
    test::LogLines logs;
    set_timing_enabled(true);
    {
        DebugScope scope("block");
        scope.set_result("done");
    }
    // The scope is left by unwinding, before any result was set, so its line shows null.
    try {
        DebugScope scope("failing");
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    set_timing_enabled(false);
    {
        DebugScope scope("silent");
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(block \(\d+ ms\): done)")));
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(failing \(\d+ ms\): null)")));
}

TEST(LogSafe, OutsideTextBecomesOneBoundedLine) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    // The limit counts bytes of text, without the added note. With limit 3 the cut in the last
    // case would fall between the two bytes of the accented letter, so it moves back to 2; the
    // note gives the full 6 bytes. That literal is split because "cd" would otherwise be read as
    // more hex digits.
    const Case cases[] = {
        {"plain text", 100, "plain text"},
        {"a\nb\r\tc", 100, "a\\nb\\r\\tc"},
        {"\x1b[2J\x7f\x01", 100, "\\x1b[2J\\x7f\\x01"},
        {"csi \xc2\x9b here", 100, "csi \\u009b here"},      // C1 control in UTF-8
        {"caf\xc3\xa9", 100, "caf\xc3\xa9"},                   // other UTF-8 untouched
        {"0123456789", 4, "0123... (10 bytes)"},
        {"ab\xc3\xa9" "cd", 3, "ab... (6 bytes)"},               // never cut inside a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(log_safe(c.text, c.max), c.want);
    }
}

TEST(SecretScan, ARegisteredSecretInAnyLogLineFailsTheTest) {
    test::LogLines logs("error");  // installs the scan
    test::register_secret("s3cr3t-pass-phrase");
    test::register_secret("abc");  // too short to look for
    // Also at debug level while the level in force is error: the scan sees
    // every line, shown or not.
    EXPECT_NONFATAL_FAILURE(log("auth=s3cr3t-pass-phrase", LogLevel::debug), "appears in a log line at level debug");
    // The macro expects the failure that the scan raises, so this test passes only when the scan
    // reports the secret.
    EXPECT_NONFATAL_FAILURE(test::expect_no_secret("x s3cr3t-pass-phrase y", "the output"), "appears in the output");
    log("abc is no secret", LogLevel::debug);
    EXPECT_TRUE(log_enabled(LogLevel::debug)) << "lines built for the debug level alone are built for the scan";
    EXPECT_TRUE(logs.lines().empty()) << "the level in force still decides what is shown";
    // The short word was registered too, yet it is not among the secrets found.
    EXPECT_EQ(test::secrets_in("s3cr3t-pass-phrase and abc"), std::vector<std::string>{"s3cr3t-pass-phrase"});
}
