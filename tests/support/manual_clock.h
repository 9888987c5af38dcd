#pragma once
// A clock whose readings a test sets by hand, for caches, re-probes and
// back-off timers tested without sleeping.
#include "core/clock.h"

namespace qv::test {

// All three readings (wall, monotonic, boot time) advance together.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1000.0) : now_(start) {}
    double wall() const override { return now_; }
    double monotonic() const override { return now_; }
    double boottime() const override { return now_; }
    void advance(double seconds) { now_ += seconds; }
    void set(double t) { now_ = t; }

private:
    double now_;
};

}  // namespace qv::test
