#pragma once
// Redis: one short exchange per cycle over a raw TCP socket (optional AUTH,
// INFO, QUIT) and a handful of figures from the INFO report.
#include "core/collector.h"
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::services {

// The INFO lines kept: any of the first ten names anywhere in a line, or a
// line that starts with "db" and a digit.
inline constexpr const char* REDIS_METRICS_REGEX =
    "redis_version|uptime_in_seconds|blocked_clients|connected_clients|evicted_clients|maxclients|"
    "total_connections_received|total_commands_processed|evicted_keys|expired_keys|^db[0-9]";

struct RedisOptions {
    // An integer, or a text that holds one.
    Json port = 6379;
    // Sent with AUTH when not empty.
    std::string password;

    // From the `redis` group's configuration object; fails (OptionError) on an
    // unknown member or a member of the wrong type.
    static RedisOptions from_json(const Json& options);
};

// Bounds on what the server may send back.
inline constexpr double REDIS_TIMEOUT = 5.0;           // seconds per connect, send or receive
inline constexpr double REDIS_TOTAL_TIMEOUT = 15.0;    // seconds for the whole exchange
inline constexpr std::size_t REDIS_MAX_REPLY = 4u << 20;

namespace detail {
// Whether an INFO line is one of those REDIS_METRICS_REGEX selects.
bool is_metric_line(std::string_view line);

// The bytes sent in one write: AUTH as a RESP array when a password is given,
// then the inline commands INFO and QUIT.
std::string redis_request(std::string_view password);

// The result object from the server's whole reply; throws when a kept line
// does not split into a name and a value, or a value is not a number.
Json parse_redis_info(std::string_view reply);
}  // namespace detail

// The `redis` value: the figures, or null (after the error line) when the
// server cannot be read.
Json redis_metrics(const RedisOptions& options = {});

extern const CollectorDescriptor REDIS_COLLECTOR;

}  // namespace qv::services
