#pragma once
// The SNMP device poller: every device of the configuration's `snmp_targets`
// on its own interval, polled in parallel on a bounded pool of workers, with
// the system group, both interface tables and custom OIDs.
#include "core/collector.h"
#include <map>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "snmp/snmp_command.h"

namespace qv {

namespace snmp {
// Devices polled at the same time at most.
inline constexpr int MAX_POLL_WORKERS = 10;
// Seconds one cycle waits for all its devices; a device not done by then
// gives a "timeout" error record.
inline constexpr double POLL_DEADLINE = 30;
inline constexpr const char* OID_SYS_NAME = "1.3.6.1.2.1.1.5.0";
inline constexpr const char* OID_SYS_DESCR = "1.3.6.1.2.1.1.1.0";
inline constexpr const char* OID_SYS_UPTIME = "1.3.6.1.2.1.1.3.0";
inline constexpr const char* IF_TABLE_PREFIX = "1.3.6.1.2.1.2.2.1";
inline constexpr const char* IF_XTABLE_PREFIX = "1.3.6.1.2.1.31.1.1.1";

extern const SnmpColumnTable IFTABLE_COLUMNS;
extern const SnmpColumnTable IFXTABLE_COLUMNS;
}  // namespace snmp

// What the poller remembers between cycles, by device id: the monotonic time
// of the last poll and the last result that carried no `error`. Only the
// thread that calls poll_all() touches it.
struct SnmpPollerMemory {
    std::map<std::string, double> last_poll_times;
    std::map<std::string, Json> last_results;
};

// The process's poller memory.
SnmpPollerMemory& snmp_poller_memory();

struct SnmpPollSettings {
    SnmpSettings commands;
    int max_workers = snmp::MAX_POLL_WORKERS;
    double executor_timeout = snmp::POLL_DEADLINE;
    const Clock* clock = &system_clock();
};

class SnmpCollector {
public:
    // Throws std::invalid_argument when `targets` is not an array of objects.
    explicit SnmpCollector(Json targets, SnmpPollerMemory& memory = snmp_poller_memory(),
                           SnmpPollSettings settings = {});

    // {"devices": [...]}: the due devices' fresh results in target order,
    // then the remembered results of the others. Throws when a target has no
    // `device_id` or an `interval` that is not a number.
    Json poll_all();

    // Whether the target's `interval` (default 60 s) has passed since its
    // last poll.
    bool is_device_due(const Json& target) const;

private:
    Json targets_;
    SnmpPollerMemory& memory_;
    SnmpPollSettings settings_;
};

namespace snmp::detail {
// One device's result; runs on a worker thread and touches nothing shared.
Json poll_device(const Json& target, const SnmpSettings& settings = {});
}  // namespace snmp::detail

// The entry point of the loop: null when snmpget is not on the search path
// or there are no targets, else the result of poll_all().
Json snmp_metrics(const Json& targets);
Json snmp_metrics(const Json& targets, SnmpPollerMemory& memory, const SnmpPollSettings& settings);

// A device id as the memory and the log lines name it.
std::string snmp_device_key(const Json& device_id);

namespace snmp {
extern const CollectorDescriptor SNMP_COLLECTOR;
}  // namespace snmp

}  // namespace qv
