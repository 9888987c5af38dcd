// Per-thread deadlines, the exit request and the exit grace.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/deadline.h"

using namespace qv;

namespace {

// Clears the process-wide exit request when a test ends.
struct ExitRequestReset {
    ~ExitRequestReset() { exit_event.clear(); }
};

}  // namespace

TEST(Deadline, ScopesNestWithoutLengtheningAndEndWithTheirScope) {
    EXPECT_FALSE(current_deadline().is_set());
    EXPECT_TRUE(std::isinf(current_deadline().remaining()));
    EXPECT_FALSE(should_stop());
    EXPECT_EQ(bounded_wait(30), 30);
    {
        DeadlineScope outer(10);
        EXPECT_NEAR(bounded_wait(30), 10, 0.1);
        EXPECT_EQ(bounded_wait(2), 2);
        {
            DeadlineScope longer(100);  // never beyond the outer one
            EXPECT_NEAR(current_deadline().remaining(), 10, 0.1);
            DeadlineScope shorter(1);
            EXPECT_NEAR(bounded_wait(30), 1, 0.1);
        }
        EXPECT_NEAR(current_deadline().remaining(), 10, 0.1);
        // Another thread has a deadline of its own.
        std::thread([] { EXPECT_FALSE(current_deadline().is_set()); }).join();
    }
    EXPECT_FALSE(current_deadline().is_set());
    for (double bad : {-1.0, std::nan("")}) EXPECT_EQ(bounded_wait(bad), 0);
}

TEST(Deadline, APassedDeadlineOrTheExitRequestStopsTheWork) {
    ExitRequestReset reset;
    {
        DeadlineScope scope(0.05);
        EXPECT_FALSE(should_stop());
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        EXPECT_TRUE(should_stop());
        EXPECT_EQ(bounded_wait(5), 0);
    }
    EXPECT_FALSE(should_stop());
    request_exit();
    EXPECT_TRUE(should_stop());
    EXPECT_EQ(bounded_wait(5), 0);
    exit_event.clear();
    EXPECT_FALSE(should_stop());
}

TEST(Deadline, TheExitGraceCountsFromTheRequestAndNeverOutlivesTheDeadline) {
    ExitRequestReset reset;
    ExitGraceScope grace(0.3);
    EXPECT_EQ(bounded_wait(5), 5) << "no request yet: the grace does not shorten waits";
    request_exit();
    EXPECT_FALSE(should_stop());
    EXPECT_NEAR(bounded_wait(5), 0.3, 0.05);
    {
        ExitGraceScope longer(10);  // a nested grace never lengthens it
        EXPECT_LE(bounded_wait(5), 0.3);
        DeadlineScope deadline(0.1);
        EXPECT_LE(bounded_wait(5), 0.1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(should_stop());
    EXPECT_EQ(bounded_wait(5), 0);
    // Other threads have no grace.
    std::thread([] { EXPECT_TRUE(should_stop()); }).join();
    // A new request after a clear counts afresh, also when the flag is set
    // directly.
    exit_event.clear();
    EXPECT_FALSE(should_stop());
    exit_event.set();
    EXPECT_FALSE(should_stop());
    EXPECT_NEAR(bounded_wait(5), 0.3, 0.05);
}
