// needs: linux sh
// The loop in-process, where a failure can be injected into a cycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

#include "agent/agent.h"
#include "agent/collectors.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/event.h"
#include "support/fake_host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/manual_clock.h"

using namespace qv;

namespace {
// Replaces the collection step, so the loop meets a std::exception in its first cycle whatever the
// host offers.
class FailingAgent : public Agent {
protected:
    void collect(const Json&, Json&) override { throw std::runtime_error("disk vanished under us"); }
};
}  // namespace

TEST(AgentLoop, AnUnexpectedFailureEndsWithStatusOneAfterTheShutdown) {
    test::TempDir dir;
    dir.write("TOKEN", "t\n");
    // The directory and the dry-run flag are process-wide settings, so they are in place before
    // the agent is constructed; token() then gives "t", without the file's line break.
    set_config_dir(dir.path());
    set_dry_run_flag(true);
    test::LogLines logs("debug");
    FailingAgent agent;
    EXPECT_EQ(agent.token(), "t");
    EXPECT_EQ(agent.run(), 1);
    auto lines = logs.lines();
    // Has to stop the test here: with fewer than two lines the unsigned `size() - 2` below would
    // wrap around to a huge index.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("Error: disk vanished under us"), std::string::npos);
    EXPECT_NE(lines.back().find("quorvanta agent shutting down. Please wait..."), std::string::npos);
}

TEST(AgentLoop, NothingEscapesStartUpOrTheLoop) {
    // Failures of any kind, also ones not derived from std::exception, end
    // with a line that says so and the shutdown line, never in
    // std::terminate; a refused start-up keeps its own status.
    struct Case {
        const char* name;
        std::function<int()> body;
        int status;
        const char* error;  // nullptr: nothing logged
    };
    // The throwing bodies spell out `-> int`, since a lambda that only throws is deduced to return
    // void and would not convert to std::function<int()>.
    const Case cases[] = {
        {"orderly end", [] { return 0; }, 0, nullptr},
        {"refused start-up", []() -> int { throw AgentExit{2}; }, 2, nullptr},
        {"std::exception", []() -> int { throw std::runtime_error("no memory for the probe"); }, 1,
         "Error: no memory for the probe"},
        {"anything else", []() -> int { throw 42; }, 1, "Error: unknown failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the exact line counts below do not include an earlier
        // case's output.
        test::LogLines logs("debug");
        EXPECT_EQ(run_guarded(c.body), c.status);
        auto lines = logs.lines();
        if (!c.error) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Exactly two lines, the error first and the shutdown second; a failure reported twice
        // would show up here.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(std::string("[ERROR]")), std::string::npos);
        EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("quorvanta agent shutting down. Please wait..."), std::string::npos);
    }

    // The loop itself catches what is not a std::exception too.
    class OddlyFailingAgent : public Agent {
    protected:
        // An int has no what() to quote, hence the fixed text "unknown failure" expected below.
        void collect(const Json&, Json&) override { throw 7; }
    };
    test::TempDir dir;
    dir.write("TOKEN", "t\n");
    set_config_dir(dir.path());
    set_dry_run_flag(true);
    test::LogLines logs("debug");
    OddlyFailingAgent agent;
    EXPECT_EQ(agent.run(), 1);
    EXPECT_TRUE(logs.contains("Error: unknown failure"));
    EXPECT_TRUE(logs.lines().back().find("quorvanta agent shutting down") != std::string::npos);
}

TEST(AgentLoop, TheIntervalIsAPositiveNumberOfAtMostADay) {
    struct Case {
        Json config;
        double interval;
    };
    // Two different fallbacks: a missing, non-numeric, zero or negative interval gives the default
    // of 60, while a number that is too large is cut to MAX_INTERVAL. 86401 is one second more
    // than a day, and 0.5 shows that fractions survive.
    const Case cases[] = {
        {{{"interval", 30}}, 30},
        {{{"interval", 0.5}}, 0.5},
        {Json::object(), 60},
        {{{"interval", nullptr}}, 60},
        {{{"interval", "30"}}, 60},
        {{{"interval", 0}}, 60},
        {{{"interval", -5}}, 60},
        // A server's 1e308 would have the loop wait for ages.
        {{{"interval", 1e308}}, MAX_INTERVAL},
        {{{"interval", 86401}}, MAX_INTERVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        EXPECT_EQ(interval_of(c.config), c.interval);
    }
}

TEST(Event, SetWakesEveryWaiterAndAbsurdWaitsAreBounded) {
    Event e;
    // A wait that runs out returns false, and a negative one counts as already over.
    EXPECT_FALSE(e.wait(0.01));
    EXPECT_FALSE(e.wait(-5));
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // 1e300 seconds is far beyond what a chrono clock can represent. A wait that gave up
            // at once on such a value would return false and leave `woke` below 3.
            if (e.wait(1e300)) ++woke;
        });
    // Gives the threads time to block, so that set() has waiters to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    e.set();
    // Joining comes before `woke` is read and before the locals captured by reference go away; it
    // also makes the time below that of the slowest waiter.
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

namespace {
// The JSON sample among the logged lines of a dry-run cycle.
Json logged_sample(const std::vector<std::string>& lines) {
    // The match is the "] " that ends the log prefix plus the opening brace; skipping two
    // characters starts the parse at "{". The entry holds the whole multi-line sample, so the rest
    // of it is the JSON. Without a match the result is null, which the caller's is_object() check
    // catches.
    for (const auto& l : lines) {
        auto start = l.find("] {\n");
        if (start != std::string::npos) return Json::parse(l.substr(start + 2));
    }
    return nullptr;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

TEST(AgentLoop, PeriodicReprobeRefreshesTheSampleWithoutABanner) {
    ::setenv("FAKE_NVML_MODE", "one", 1);
    test::FakeHost host;
    test::ManualClock clock(1000);
    auto options = host.options();
    // The probe gets a pointer to the clock, which is declared first and so outlives it.
    options.clock = &clock;
    PermissionProbe probe(registry_capabilities(), options);
    // The socket has to be found at first, or its loss later would prove nothing.
    ASSERT_TRUE(probe.get("docker"));

    test::TempDir dir;
    dir.write("TOKEN", "t\n");
    set_config_dir(dir.path());
    set_dry_run_flag(true);
    test::LogLines logs("debug");
    ::testing::internal::CaptureStdout();
    // Constructed after the capture of standard output began, so the start banner is part of
    // `banner_out`.
    Agent agent(&probe);
    EXPECT_EQ(agent.static_data()->copy()["capabilities"]["docker"], true);

    // The Docker socket goes away, and the re-probe interval passes.
    ::unlink((host.root + "/var/run/docker.sock").c_str());
    // Moves the manual clock from 1000 to 1300 without real waiting. The socket is already gone by
    // then, so the re-probe inside run() sees the change.
    clock.advance(300);
    EXPECT_EQ(agent.run(), 0);
    std::string banner_out = ::testing::internal::GetCapturedStdout();
    ::unsetenv("FAKE_NVML_MODE");

    Json sample = logged_sample(logs.lines());
    ASSERT_TRUE(sample.is_object());
    EXPECT_EQ(sample["capabilities"]["docker"], false);
    EXPECT_EQ(sample["capability_reasons"]["docker"], "/var/run/docker.sock does not exist");
    EXPECT_EQ(agent.static_data()->copy()["capabilities"]["docker"], false) << "later configuration requests too";
    EXPECT_EQ(logs.count("Capability 'docker' is now UNAVAILABLE"), 1u);
    EXPECT_EQ(occurrences(banner_out, "Capabilities Detection"), 1u) << "the banner only at start";
}
