#pragma once
#include <string>

namespace qv {

// Sends one notification ("READY=1", "WATCHDOG=1") to the service manager
// over NOTIFY_SOCKET. Does nothing when the variable is unset; returns
// whether a datagram was sent.
bool sd_notify(const std::string& state);

}  // namespace qv
