#pragma once
// fail2ban: version and, per jail, the failure and ban counters and the
// banned addresses, read through "sudo -n fail2ban-client" and reused for a
// minute.
#include "core/collector.h"
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

namespace qv::services {

inline constexpr double FAIL2BAN_CACHE_TTL = 60.0;  // seconds a fail2ban record is reused

// The last record and when it was taken (wall-clock seconds).
struct Fail2banCache {
    double timestamp = 0.0;
    Json data = Json::object();
};

bool fail2ban_available();
std::string get_fail2ban_version();
std::vector<std::string> get_jail_list();
// The jail entry, or null when its status cannot be read.
Json get_jail_status(const std::string& jail_name);

namespace detail {
// Parsers of fail2ban-client's outputs.
std::string parse_fail2ban_version(const std::string& output);
std::vector<std::string> parse_jail_list(const std::string& output);
Json parse_jail_status(const std::string& jail_name, const std::string& output);
}  // namespace detail

// The record from `cache` when it is younger than FAIL2BAN_CACHE_TTL on `clock`,
// otherwise read afresh and stored there.
Json fail2ban_metrics_cached(Fail2banCache& cache, const Clock& clock);

// The `fail2ban` value through the process-wide cache and the system clock.
Json fail2ban_metrics();

extern const CollectorDescriptor FAIL2BAN_COLLECTOR;

}  // namespace qv::services
