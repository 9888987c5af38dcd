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

}  // namespace qv
