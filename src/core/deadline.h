#pragma once
// When the work of a thread must end: the agent's exit request, which every
// wait of a collector ends early on, and the deadline of the collector that
// runs on this thread, which bounds its whole run. Blocking calls (the
// command runner, HTTP requests, socket reads, connects) shorten their own
// time-outs to what is left and give up once should_stop() holds, so a
// collector that waits on a service ends when its time is up or the agent is
// told to end, whatever the service does.
#include <chrono>
#include <limits>

#include "core/event.h"

namespace qv {

// Set when the agent is told to end (SIGTERM, SIGINT).
extern Event exit_event;

// Sets exit_event and notes when: a thread with an exit grace (below) counts
// its grace from this moment. (An exit_event set directly counts from the
// first moment a thread looks at it.)
void request_exit();

// Longest a blocking wait sleeps between two looks at should_stop(): the
// exit request ends a wait within about this long.
inline constexpr double STOP_CHECK_SECONDS = 0.1;

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No deadline: remaining() is infinite.
    Deadline() = default;
    static Deadline none() { return {}; }
    // `seconds` from now (0 or less: already passed).
    static Deadline after(double seconds);
    static Deadline at(Clock::time_point when);

    bool is_set() const { return set_; }
    Clock::time_point when() const { return when_; }
    // Seconds left, 0 once passed, infinity without a deadline.
    double remaining() const;
    bool passed() const { return set_ && Clock::now() >= when_; }
    // The earlier of the two.
    Deadline earliest(const Deadline& other) const;

private:
    bool set_ = false;
    Clock::time_point when_{};
};

// The deadline of the work running on this thread (none by default).
Deadline current_deadline();

// Installs a deadline on this thread for its lifetime: the earlier of `d` and
// the deadline already in force (a nested scope never extends an outer one).
// A worker thread a collector starts takes the collector's deadline with it:
// capture current_deadline() and open a DeadlineScope in the worker.
class DeadlineScope {
public:
    explicit DeadlineScope(Deadline d);
    explicit DeadlineScope(double seconds) : DeadlineScope(Deadline::after(seconds)) {}
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    Deadline previous_;
};

// Gives the work on this thread `seconds` after the exit request before
// should_stop() holds for it (the thread's deadline still applies), for the
// lifetime of the scope: the uploader delivers the item in hand this way.
// A nested scope never lengthens the grace in force.
class ExitGraceScope {
public:
    explicit ExitGraceScope(double seconds);
    ~ExitGraceScope();
    ExitGraceScope(const ExitGraceScope&) = delete;
    ExitGraceScope& operator=(const ExitGraceScope&) = delete;

private:
    double previous_;
};

// Whether the work on this thread should give up now: the agent is ending
// (and the thread's exit grace, if any, is over), or the thread's deadline
// has passed.
bool should_stop();

// `seconds` shortened to what the thread's deadline (and, once the exit is
// requested, its exit grace) leaves; 0 once should_stop() holds. A negative or NaN `seconds` counts as 0.
double bounded_wait(double seconds);

}  // namespace qv
