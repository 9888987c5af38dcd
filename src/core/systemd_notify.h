#pragma once
#include <string>

namespace qv {

// Sends one notification ("READY=1", "WATCHDOG=1") to the service manager
// over NOTIFY_SOCKET. Does nothing when the variable is unset; returns
// whether a datagram was sent.
bool sd_notify(const std::string& state);

// How often the service manager wants to hear "WATCHDOG=1": half the period
// it set in WATCHDOG_USEC (when WATCHDOG_PID, if set, names this process),
// in seconds; 0 when no watchdog is armed.
double watchdog_beat_seconds();

}  // namespace qv
