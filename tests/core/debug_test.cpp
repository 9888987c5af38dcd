#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "core/debug.h"
#include "support/log_capture.h"

using namespace qv;

TEST(Log, LevelFilterAndCapture) {
    test::LogLines logs("error");
    start_log_capture();
    log("an info line");
    log("an error line", "error");
    log("a critical line", "critical");
    set_log_level("critical");
    log("a second error line", "error");
    auto captured = stop_log_capture();
    EXPECT_EQ(captured, (std::vector<std::string>{"an error line", "a second error line"}))
        << "error lines are captured whether written or not; critical never";
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[ERROR\]\[thread#\d+\] an error line\n)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[CRITICAL\]\[thread#\d+\] a critical line\n)")));
}

TEST(Log, UnknownLevelLogsAsInfo) {
    test::LogLines logs("verbose");
    log("debug hidden", "debug");
    log("info shown");
    EXPECT_FALSE(logs.contains("debug hidden"));
    EXPECT_TRUE(logs.contains("[INFO]"));
}

TEST(Log, MultiLineMessageHasOnePrefix) {
    test::LogLines logs;
    log("{\n  \"a\": 1\n}", "debug");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find("] {\n  \"a\": 1\n}\n"), std::string::npos);
}

TEST(LogCapture, StartStopEdges) {
    test::LogLines logs;
    EXPECT_TRUE(stop_log_capture().empty()) << "no capture started";
    start_log_capture();
    log("lost", "error");
    start_log_capture();  // discards the first capture
    log("kept", "error");
    EXPECT_EQ(stop_log_capture(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(stop_log_capture().empty());
}

TEST(LogCapture, OtherThreadsDoNotEnterTheCapture) {
    test::LogLines logs;
    start_log_capture();
    std::thread([] { log("from a worker", "error"); }).join();
    log("from the caller", "error");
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
    std::regex whole(R"(\[INFO\]\[thread#\d+\] (a{100}|b{100}|c{100}|d{100})\n)");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(Timing, WrapperWritesOnlyInDryRun) {
    test::LogLines logs;
    auto wrapped = debug("cpu_count", [] { return Json(4); });
    set_timing_enabled(false);
    EXPECT_EQ(wrapped(), 4);
    EXPECT_TRUE(logs.lines().empty());

    set_timing_enabled(true);
    EXPECT_EQ(wrapped(), 4);
    auto none = debug("nothing", [] { return Json(); });
    none();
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
