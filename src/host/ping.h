#pragma once
// Reachability: how long a TCP connection to a host's port 80 takes to open.
#include "core/collector.h"
#include <cstddef>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace qv {

namespace host {
inline constexpr int TCP_PING_PORT = 80;
inline constexpr double TCP_PING_TIMEOUT = 5.0;
// Targets measured per cycle: with TCP_PING_TIMEOUT each, the collector
// stays within its time budget even when none of them answers.
inline constexpr std::size_t MAX_PING_TARGETS = 20;
}  // namespace host

// Milliseconds (with fraction, name resolution included) until the first
// address of `host` accepted a connection, or null when none did within
// `timeout` seconds (for all its addresses together, and within the thread's
// deadline; null at once when should_stop() holds). Measured on the monotonic clock. Never throws and
// logs nothing.
Json tcp_ping(const std::string& host, int port = qv::host::TCP_PING_PORT, double timeout = qv::host::TCP_PING_TIMEOUT,
              const Clock& clock = system_clock());

namespace host {
extern const CollectorDescriptor PING_COLLECTOR;
}  // namespace host

}  // namespace qv
