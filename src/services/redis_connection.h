#pragma once
// The socket side of the Redis exchange (on net/socket.h).
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/deadline.h"
#include "services/redis.h"

namespace qv::services::detail {

using RedisClock = std::chrono::steady_clock;

// Connects to the first address of localhost:`port` that the local policy
// allows and that accepts, sends `request` and reads until the server closes
// the connection. Each connect, send or receive waits at most REDIS_TIMEOUT,
// all of it ends by `deadline` (and the thread's deadline), and the exchange
// gives up once the agent is ending. Throws std::runtime_error on failure and
// for a reply longer than REDIS_MAX_REPLY.
std::string redis_exchange(int port, std::string_view request, RedisClock::time_point deadline);

// Seconds to wait for one operation: the per-operation time-out, cut short
// by the deadline of the whole exchange and by the thread's own deadline.
inline double redis_wait_seconds(RedisClock::time_point deadline) {
    double left = std::chrono::duration<double>(deadline - RedisClock::now()).count();
    return bounded_wait(std::min(REDIS_TIMEOUT, left));
}

[[noreturn]] inline void redis_stopped() {
    throw std::runtime_error("stopped: the agent is ending or the time is up");
}

}  // namespace qv::services::detail
