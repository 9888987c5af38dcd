#pragma once
// Clocks behind an interface so that caches, re-probes and back-off timers can
// be tested without sleeping.
namespace qv {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch, with fraction.
    virtual double wall() const;
    // Seconds on a monotonic clock (arbitrary origin).
    virtual double monotonic() const;
    // Seconds since boot, counting time spent suspended (CLOCK_BOOTTIME).
    virtual double boottime() const;
};

// The process's real clock.
const Clock& system_clock();

// A clock whose readings tests set by hand. All three readings advance together.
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

}  // namespace qv
