/*
 * Reads three kernel clocks as seconds in a double, adding the nanoseconds as the fraction, so 2 s
 * and 500000000 ns come out as 2.5.
 */
#include "core/clock.h"

#include <time.h>

namespace qv {
namespace {
double read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double Clock::wall() const { return read_clock(CLOCK_REALTIME); }
double Clock::monotonic() const { return read_clock(CLOCK_MONOTONIC); }
double Clock::boottime() const { return read_clock(CLOCK_BOOTTIME); }

const Clock& system_clock() {
    static const Clock clock;
    return clock;
}

}  // namespace qv
