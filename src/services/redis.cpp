/*
 * Asks the Redis server on localhost for its INFO report and turns the kept lines into a JSON
 * object. The options supply a port and a password; the port is checked first, then the request
 * bytes are built and handed to redis_exchange under one overall deadline, and the whole reply is
 * parsed afterwards. A failure at any of these steps arrives as an exception in redis_metrics,
 * which logs it and answers null.
 */
#include "services/redis.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/fs.h"
#include "core/options.h"
#include "core/text.h"
#include "services/common.h"
#include "services/redis_connection.h"

namespace qv::services {
namespace {

// Bytes of the server's text (a reply line quoted by a parse error) that
// reach a log line.
constexpr std::size_t LOGGED_BYTES = 1024;

// Runs at collection time, not when the configuration is read, so a text such as "abc" or "70000"
// passes from_json and makes redis_metrics log an error and return null.
int port_number(const Json& port) {
    std::optional<int64_t> value;
    if (port.is_number_integer()) value = port.get<int64_t>();
    else if (port.is_string()) value = parse_int64(trim_view(port.get<std::string>()));
    if (!value) throw std::invalid_argument("invalid port: " + port.dump());
    if (*value < 1 || *value > 65535) throw std::invalid_argument("port out of range: " + std::to_string(*value));
    return static_cast<int>(*value);
}

}  // namespace

RedisOptions RedisOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"port", "password"}, "redis_metrics");
    RedisOptions out;
    if (!options.is_object()) return out;
    // A null port counts as absent and keeps the default 6379.
    if (auto it = options.find("port"); it != options.end() && !it->is_null()) {
        if (!it->is_number_integer() && !it->is_string())
            throw OptionError("redis_metrics() option 'port' must be an integer or a text, not " +
                              std::string(it->type_name()));
        out.port = *it;
    }
    read_text_option(options, "password", "redis_metrics", out.password);
    return out;
}

std::string detail::redis_request(std::string_view password) {
    std::string out;
    if (!password.empty()) {
        // The password goes out with its length in bytes, so spaces or line ends inside it cannot
        // be taken for further commands. For "abc" the tail is $3, then abc.
        out += "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(password.size()) + "\r\n";
        out += password;
        out += "\r\n";
    }
    // QUIT is needed: it makes the server close the connection, which is how the reader recognises
    // the end of the reply.
    out += "INFO\r\nQUIT\r\n";
    return out;
}

bool detail::is_metric_line(std::string_view line) {
    // The selection of REDIS_METRICS_REGEX, without std::regex: its search costs
    // some microseconds a line, and a report has a couple of hundred lines.
    static constexpr std::string_view names[] = {
        "redis_version",   "uptime_in_seconds", "blocked_clients",           "connected_clients",
        "evicted_clients", "maxclients",        "total_connections_received", "total_commands_processed",
        "evicted_keys",    "expired_keys"};
    // Only the start of the line counts here: "db0:keys=5" is kept, "rdb_changes" is not.
    if (line.size() >= 3 && line[0] == 'd' && line[1] == 'b' && line[2] >= '0' && line[2] <= '9') return true;
    for (std::string_view name : names)
        if (line.find(name) != std::string_view::npos) return true;
    return false;
}

// Status lines such as "+OK" are dropped by the filter, so a reply with no kept line gives an
// empty object.
Json detail::parse_redis_info(std::string_view reply) {
    Json result = Json::object();
    std::string text = utf8_drop_invalid(reply);
    for (const auto& raw : split(text, '\n')) {
        std::string line = trim(raw);
        if (line.empty() || !detail::is_metric_line(line)) continue;
        auto parts = split(line, ':');
        // A second colon in a kept line is an error too, and one bad line discards the whole
        // report.
        if (parts.size() != 2)
            throw std::invalid_argument("cannot split '" + line + "' into a name and a value");
        const std::string& name = parts[0];
        if (name == "redis_version") {
            result[name] = trim(parts[1]);
        } else if (name.rfind("db", 0) == 0) {
            Json db = Json::object();
            // "db0:keys=5,expires=2" becomes the member db0 with keys 5 and expires 2.
            for (const auto& piece : split(parts[1], ',')) {
                auto kv = split(piece, '=');
                if (kv.size() != 2) throw std::invalid_argument("cannot split '" + piece + "' into a name and a value");
                db[trim(kv[0])] = to_float(kv[1]);
            }
            result[name] = std::move(db);
        } else {
            result[name] = to_float(parts[1]);
        }
    }
    return result;
}

Json redis_metrics(const RedisOptions& options) {
    try {
        const auto deadline = detail::RedisClock::now() +
                              std::chrono::milliseconds(static_cast<long long>(REDIS_TOTAL_TIMEOUT * 1000));
        std::string reply = detail::redis_exchange(port_number(options.port), detail::redis_request(options.password),
                                                   deadline);
        return detail::parse_redis_info(reply);
    } catch (const std::exception& e) {
        // Redacted while the text is whole; shortened first, it could end in part of the password
        // that no longer matches.
        log("Error collecting Redis metrics: " + log_safe(redact(e.what(), {options.password}), LOGGED_BYTES),
            LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
const CollectorDescriptor REDIS_COLLECTOR{
    .config_key = "redis",
    .rows = {{"redis", "redis_metrics", call_with<RedisOptions, redis_metrics>, true}},
    .configured_targets = true,
};
}  // namespace qv::services
