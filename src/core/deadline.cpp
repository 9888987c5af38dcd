#include "core/deadline.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qv {

Event exit_event;

namespace {

thread_local Deadline thread_deadline;
// Seconds this thread's work may go on after the exit request.
thread_local double thread_exit_grace = 0.0;

// When the exit was requested (steady clock ticks since its epoch); 0: not
// noted yet.
std::atomic<Deadline::Clock::rep> exit_requested_at{0};

Deadline::Clock::rep now_ticks() {
    Deadline::Clock::rep t = Deadline::Clock::now().time_since_epoch().count();
    return t != 0 ? t : 1;
}

// Seconds since the exit request; -1 while there is none.
double seconds_since_exit() {
    if (!exit_event.is_set()) {
        if (exit_requested_at.load(std::memory_order_relaxed) != 0) exit_requested_at.store(0);
        return -1.0;
    }
    Deadline::Clock::rep noted = exit_requested_at.load();
    if (noted == 0) {
        Deadline::Clock::rep now = now_ticks();
        if (exit_requested_at.compare_exchange_strong(noted, now)) noted = now;
    }
    Deadline::Clock::time_point at{Deadline::Clock::duration(noted)};
    double since = std::chrono::duration<double>(Deadline::Clock::now() - at).count();
    return since > 0 ? since : 0.0;
}

// Seconds the exit request leaves this thread: infinity without a request.
double exit_left() {
    double since = seconds_since_exit();
    if (since < 0) return std::numeric_limits<double>::infinity();
    double left = thread_exit_grace - since;
    return left > 0 ? left : 0.0;
}

}  // namespace

void request_exit() {
    Deadline::Clock::rep expected = 0;
    exit_requested_at.compare_exchange_strong(expected, now_ticks());
    exit_event.set();
}

Deadline Deadline::after(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // A year stands for "no practical limit" without overflowing the clock.
    seconds = std::min(seconds, 365.0 * 24 * 3600);
    return at(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Deadline Deadline::at(Clock::time_point when) {
    Deadline d;
    d.set_ = true;
    d.when_ = when;
    return d;
}

double Deadline::remaining() const {
    if (!set_) return std::numeric_limits<double>::infinity();
    double left = std::chrono::duration<double>(when_ - Clock::now()).count();
    return left > 0 ? left : 0.0;
}

Deadline Deadline::earliest(const Deadline& other) const {
    if (!set_) return other;
    if (!other.set_) return *this;
    return when_ <= other.when_ ? *this : other;
}

Deadline current_deadline() { return thread_deadline; }

DeadlineScope::DeadlineScope(Deadline d) : previous_(thread_deadline) { thread_deadline = previous_.earliest(d); }

DeadlineScope::~DeadlineScope() { thread_deadline = previous_; }

ExitGraceScope::ExitGraceScope(double seconds) : previous_(thread_exit_grace) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    // The outermost scope opens the grace; a nested one may only shorten it.
    thread_exit_grace = previous_ > 0 ? std::min(previous_, seconds) : seconds;
}

ExitGraceScope::~ExitGraceScope() { thread_exit_grace = previous_; }

bool should_stop() { return thread_deadline.passed() || exit_left() <= 0; }

double bounded_wait(double seconds) {
    if (std::isnan(seconds) || seconds < 0) seconds = 0;
    double left = std::min(thread_deadline.remaining(), exit_left());
    if (thread_deadline.passed() || left <= 0) return 0.0;
    return std::min(seconds, left);
}

}  // namespace qv
