// The loop in-process, where a failure can be injected into a cycle.
#include <gtest/gtest.h>

#include "core/agent.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/event.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace qv;

namespace {
// Stands in for a failure inside a cycle: the exception comes from collect(), so run() itself has
// to handle it.
class FailingAgent : public Agent {
protected:
    void collect(const Json&, Json&) override { throw std::runtime_error("disk vanished under us"); }
};
}  // namespace

TEST(AgentLoop, AnUnexpectedFailureEndsWithStatusOneAfterTheShutdown) {
    test::TempDir dir;
    // Written before the agent is constructed, which picks up the token without its newline.
    dir.write("TOKEN", "t\n");
    set_config_dir(dir.path());
    set_dry_run_flag(true);
    test::LogLines logs("debug");
    FailingAgent agent;
    EXPECT_EQ(agent.token(), "t");
    EXPECT_EQ(agent.run(), 1);
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 2u);
    // The error is logged before the shutdown line, which is the last one even after a failure.
    EXPECT_NE(lines[lines.size() - 2].find("[ERROR]"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("Error: disk vanished under us"), std::string::npos);
    EXPECT_NE(lines.back().find("quorvanta agent shutting down. Please wait..."), std::string::npos);
}

TEST(Event, SetWakesEveryWaiterAndAbsurdWaitsAreBounded) {
    Event e;
    // Without set() a wait ends with false once its time is up, and a negative time does not block
    // for ever.
    EXPECT_FALSE(e.wait(0.01));
    EXPECT_FALSE(e.wait(-5));
    std::vector<std::thread> waiters;
    std::atomic<int> woke{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // 1e300 seconds exceeds any clock's range, so it must be cut to a bound and still end
            // when set() is called.
            if (e.wait(1e300)) ++woke;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    e.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke, 3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}
