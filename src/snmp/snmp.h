#pragma once
// The SNMP device poller: every device of the configuration's `snmp_targets`
// on its own interval, polled in parallel on a bounded pool of workers, with
// the system group, both interface tables and custom OIDs.
#include "core/collector.h"
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "snmp/snmp_command.h"

namespace qv {

namespace snmp {
// Devices polled at the same time at most.
inline constexpr int MAX_POLL_WORKERS = 10;
// Seconds one cycle waits for all its devices; a device not done by then
// gives a "timeout" error record, and its task is cancelled.
inline constexpr double POLL_DEADLINE = 30;
// Due devices polled in one cycle at most: what the pool can gather within
// its deadline at one second of a worker's time per device. Past it a warning
// is logged and the devices polled longest ago go first; the others wait for
// a later cycle.
inline constexpr int MAX_DEVICES_PER_CYCLE = MAX_POLL_WORKERS * static_cast<int>(POLL_DEADLINE);
// Seconds a cancelled batch waits for its workers to end (their tools are
// killed at the deadline or the exit request).
inline constexpr double CANCEL_GRACE = 0.5;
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
    // Worker threads alive at once, across batches.
    int max_workers = snmp::MAX_POLL_WORKERS;
    int max_devices = snmp::MAX_DEVICES_PER_CYCLE;
    double executor_timeout = snmp::POLL_DEADLINE;
    const Clock* clock = &system_clock();
};

class SnmpCollector {
public:
    // Throws std::invalid_argument when `targets` is not an array of objects.
    explicit SnmpCollector(Json targets, SnmpPollerMemory& memory = snmp_poller_memory(),
                           SnmpPollSettings settings = {});

    // {"devices": [...]}: the due devices' fresh results in target order,
    // then the remembered results of the others (due devices past
    // `max_devices` count among these). Tasks not done by the deadline are
    // cancelled; on the exit request the call ends at once and leaves the
    // unfinished devices out. Throws when a target has no `device_id` or an
    // `interval` that is not a number.
    Json poll_all();

    // Whether the target's `interval` (default 60 s) has passed since its
    // last poll.
    bool is_device_due(const Json& target) const;

private:
    // Polls the targets at these indices on the worker pool and appends
    // their results, in the same order, to `devices`.
    void gather(const std::vector<size_t>& due_targets, Json& devices);

    Json targets_;
    SnmpPollerMemory& memory_;
    SnmpPollSettings settings_;
};

namespace snmp::detail {
// One device's result; runs on a worker thread and touches nothing shared.
Json poll_device(const Json& target, const SnmpSettings& settings = {});
// Worker threads of the poller alive now, in the whole process.
int live_poll_workers();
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
