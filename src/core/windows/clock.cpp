/*
 * Reads the Windows clocks as seconds in a double, and hands out one shared Clock, built on first
 * use.
 */
#include "core/clock.h"

#include <windows.h>

namespace qv {

double Clock::wall() const {
    // 100-nanosecond intervals since 1601-01-01.
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER t{};
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    constexpr unsigned long long UNIX_EPOCH = 116444736000000000ULL;
    // Subtracted as integers, before the double can round: 10000000 ticks past the epoch give 1.0.
    return static_cast<double>(t.QuadPart - UNIX_EPOCH) / 1e7;
}

double Clock::monotonic() const {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const long long f = frequency.QuadPart;
    const long long c = counter.QuadPart;
    // Split to keep the fraction precise at large counts: c = 25, f = 10 gives 2 + 0.5.
    return static_cast<double>(c / f) + static_cast<double>(c % f) / static_cast<double>(f);
}

// GetTickCount64 counts the time spent asleep or hibernated too.
double Clock::boottime() const { return static_cast<double>(::GetTickCount64()) / 1e3; }

const Clock& system_clock() {
    static const Clock clock;
    return clock;
}

}  // namespace qv
