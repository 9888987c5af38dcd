#pragma once
// Reachability: how long a TCP connection to a host's port 80 takes to open.
#include "core/collector.h"
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace qv {

namespace host {
inline constexpr int TCP_PING_PORT = 80;
inline constexpr double TCP_PING_TIMEOUT = 5.0;
}  // namespace host

// Milliseconds (with fraction, name resolution included) until the first
// address of `host` accepted a connection, or null when none did within
// `timeout` seconds each. Measured on the monotonic clock. Never throws and
// logs nothing.
Json tcp_ping(const std::string& host, int port = qv::host::TCP_PING_PORT, double timeout = qv::host::TCP_PING_TIMEOUT,
              const Clock& clock = system_clock());

namespace host {
extern const CollectorDescriptor PING_COLLECTOR;
}  // namespace host

}  // namespace qv
