/*
 * Polls network devices with the net-snmp tools and returns one JSON record for each device that
 * has something to report. The descriptor's emit step trims the configured list and calls
 * snmp_metrics, which builds an SnmpCollector; poll_all selects the devices that are due and
 * gather spreads them over detached worker threads running poll_device. Poll times and last good
 * results live in an SnmpPollerMemory that outlasts the collector and is touched only by the
 * calling thread. Workers share nothing with that thread but the batch, which is locked, and an
 * atomic count of live workers.
 */
#include "snmp/snmp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/policy.h"
#include "core/subprocess_utils.h"
#include "core/text.h"
#include "net/target_policy.h"

namespace qv {

// Maps a column number to a record group, a field name and the converter for its text: column 10
// becomes the counter bytes_in, read as an integer. A counter added here also needs an entry in
// COUNTER_FIELDS if devices lacking it are to report 0.
const SnmpColumnTable snmp::IFTABLE_COLUMNS = {
    {"1", {"meta", "if_index", snmp_integer}},
    {"3", {"meta", "if_type", snmp_integer}},
    {"7", {"meta", "if_admin_status", snmp_status}},
    {"8", {"meta", "if_oper_status", snmp_status}},
    {"10", {"counter", "bytes_in", snmp_integer}},
    {"11", {"counter", "packets_in", snmp_integer}},
    {"13", {"counter", "discards_in", snmp_integer}},
    {"14", {"counter", "errors_in", snmp_integer}},
    {"16", {"counter", "bytes_out", snmp_integer}},
    {"17", {"counter", "packets_out", snmp_integer}},
    {"19", {"counter", "discards_out", snmp_integer}},
    {"20", {"counter", "errors_out", snmp_integer}},
};

// The "hc" fields repeat the names bytes_in and bytes_out on purpose, so that poll_interfaces can
// copy them over the narrower counters of the same name.
const SnmpColumnTable snmp::IFXTABLE_COLUMNS = {
    {"1", {"meta", "if_name", snmp_text}},
    {"3", {"counter", "broadcast_in", snmp_integer}},
    {"5", {"counter", "broadcast_out", snmp_integer}},
    {"6", {"hc", "bytes_in", snmp_integer}},
    {"10", {"hc", "bytes_out", snmp_integer}},
    {"15", {"meta", "if_speed", snmp_megabits}},
    {"18", {"meta", "if_alias", snmp_text}},
};

// Created at the first call and kept until the process ends, so intervals and last results carry
// over from one cycle to the next. It has no lock of its own.
SnmpPollerMemory& snmp_poller_memory() {
    static SnmpPollerMemory memory;
    return memory;
}

// A text id is used as it stands and anything else in its JSON form, so the number 7 and the text
// "7" lead to the same key.
std::string snmp_device_key(const Json& device_id) {
    return device_id.is_string() ? device_id.get<std::string>() : device_id.dump();
}

namespace {

using namespace snmp;

// Bounds of the outside texts (device ids, tool messages) in a log line.
constexpr size_t LOGGED_ID_BYTES = 256;
constexpr size_t LOGGED_TEXT_BYTES = 1024;

// The fields each interface_metrics record is sure to have; poll_interfaces fills the absent ones
// with 0.
constexpr const char* COUNTER_FIELDS[] = {"bytes_in",  "bytes_out",    "packets_in",   "packets_out",  "errors_in",
                                          "errors_out", "discards_in", "discards_out", "broadcast_in", "broadcast_out"};

// The "error" member is what gather looks for to keep a failed poll out of the remembered results.
Json failed_poll(const Json& device_id, const SnmpError& error) {
    Json r = Json::object();
    r["device_id"] = device_id;
    r["error"] = error.to_json();
    return r;
}

// `value` means something only when `error` is empty.
struct StepResult {
    Json value;
    std::optional<SnmpError> error;
};

// Works on a copy, so the base arguments can serve the next command too. The OIDs go last, behind
// the options and the address.
std::vector<std::string> with_oids(const SnmpBaseArgs& base, std::initializer_list<std::string> oids) {
    std::vector<std::string> args = base.args;
    args.insert(args.end(), oids);
    return args;
}

SnmpOutput run_get(const SnmpBaseArgs& base, std::vector<std::string> args, const SnmpSettings& settings) {
    return snmp::detail::run_snmp_cmd("snmpget", args, settings.get_timeout, base.private_config, settings.search_path);
}

SnmpOutput run_walk(const SnmpBaseArgs& base, const char* prefix, const SnmpSettings& settings) {
    return snmp::detail::run_snmp_cmd("snmpbulkwalk", with_oids(base, {prefix}), settings.walk_timeout, base.private_config,
                                settings.search_path);
}

// Calls f(line) for every output line that carries a value.
template <class F>
void for_each_value(std::string_view text, F f) {
    // Lines that do not parse, and those that parse without a value, are passed over silently.
    for_each_line(text, [&](std::string_view raw) {
        if (auto line = snmp::detail::parse_snmp_line(raw); line && line->value) f(*line);
    });
}

// An OID missing from the answer just leaves its member out; only a failure of the command itself
// is an error.
StepResult poll_system(const SnmpBaseArgs& base, const SnmpSettings& settings) {
    SnmpOutput out = run_get(base, with_oids(base, {OID_SYS_NAME, OID_SYS_DESCR, OID_SYS_UPTIME}), settings);
    if (out.error) return {Json(), out.error};
    Json system = Json::object();
    for_each_value(out.out, [&](const SnmpLine& line) {
        if (line.oid == OID_SYS_NAME) {
            system["sys_name"] = *line.value;
        } else if (line.oid == OID_SYS_DESCR) {
            system["sys_descr"] = *line.value;
        } else if (line.oid == OID_SYS_UPTIME) {
            auto ticks = snmp_integer(*line.value);
            // The uptime comes in hundredths of a second and is reported in milliseconds: 12345
            // ticks give 123450. The bound keeps the multiplication by 10 from overflowing, and a
            // value that is not an integer or is too large becomes 0.
            bool fits = ticks && ticks->is_number_integer() && std::llabs(ticks->get<int64_t>()) <= INT64_MAX / 10;
            system["sys_uptime"] = fits ? ticks->get<int64_t>() * 10 : 0;
        }
    });
    return {std::move(system), std::nullopt};
}

struct InterfaceTables {
    Json interfaces = Json::array();
    Json interface_metrics = Json::array();
    bool hc_counters = false;
};

// Walks two tables and merges them by interface index. Only a failure of the first walk is
// returned, and `out` is then still untouched.
std::optional<SnmpError> poll_interfaces(const SnmpBaseArgs& base, const SnmpSettings& settings, InterfaceTables& out) {
    SnmpOutput walk = run_walk(base, IF_TABLE_PREFIX, settings);
    if (walk.error) return walk.error;
    SnmpIndexedRecords interfaces, counters, hc;
    snmp::detail::parse_table(walk.out, IF_TABLE_PREFIX, IFTABLE_COLUMNS, interfaces, counters, nullptr);

    // The extended table is optional: without it the device simply lacks
    // names, aliases, speeds, broadcast and 64-bit counters.
    bool hc_supported = false;
    SnmpOutput xwalk = run_walk(base, IF_XTABLE_PREFIX, settings);
    if (!xwalk.error && !xwalk.out.empty())
        hc_supported = snmp::detail::parse_table(xwalk.out, IF_XTABLE_PREFIX, IFXTABLE_COLUMNS, interfaces, counters, &hc);

    // True only if the extended table was recognised and at least one record with 64-bit values
    // came out of it.
    out.hc_counters = hc_supported && !hc.empty();
    if (out.hc_counters) {
        // The 64-bit byte counts replace the narrower ones field by field: an interface with only
        // a wide bytes_in keeps its own bytes_out. An index without a counter record is skipped,
        // not created.
        for (int64_t index : hc.order()) {
            Json* counter = counters.find(index);
            if (!counter) continue;
            const Json& wide = *hc.find(index);
            for (const char* field : {"bytes_in", "bytes_out"})
                if (wide.contains(field)) (*counter)[field] = wide[field];
        }
    }
    for (int64_t index : interfaces.order()) {
        Json& record = *interfaces.find(index);
        if (!record.contains("if_name")) record["if_name"] = "";
        if (!record.contains("if_alias")) record["if_alias"] = "";
        if (!record.contains("if_speed")) record["if_speed"] = 0;
        // Gives an interface without any counters a record too, which the next loop fills with
        // zeros; that loop therefore has to come second.
        counters.get_or_create(index);
        out.interfaces.push_back(std::move(record));
    }
    for (int64_t index : counters.order()) {
        Json& record = *counters.find(index);
        for (const char* field : COUNTER_FIELDS)
            if (!record.contains(field)) record[field] = 0;
        out.interface_metrics.push_back(std::move(record));
    }
    return std::nullopt;
}

// A custom OID's value by its configured type: "string" keeps the text;
// otherwise an integer, else a decimal number, else the text.
Json custom_value(const std::string& text, const std::string& type) {
    // The configured type matters only when it is "string"; for other types the text itself
    // decides.
    if (type == "string") return text;
    if (auto integer = snmp_integer(text)) return *integer;
    bool digit = false;
    for (char c : text) {
        // Lets only the characters of a plain decimal number through, so that words such as "inf"
        // or "nan" stay text and do not reach parse_double.
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return text;
    }
    // Catches texts made of signs, dots and exponent letters alone, such as "-" or "e".
    if (!digit) return text;
    // "1.5" becomes a number here, while a text that passes the character test but is no number,
    // such as "1-2", is returned unchanged.
    if (auto v = parse_double(text)) return *v;
    return text;
}

// The exception is caught in PollBatch::run and turns into a failed poll of this device alone.
std::string entry_oid(const Json& entry) {
    if (!entry.is_object() || !entry.contains("oid") || !entry["oid"].is_string())
        throw std::invalid_argument("custom OID entry without a text 'oid'");
    return entry["oid"].get<std::string>();
}

StepResult poll_custom_oids(const SnmpBaseArgs& base, const Json& custom_oids, const SnmpSettings& settings) {
    std::vector<std::string> args = base.args;
    // Points into `custom_oids`, which the caller keeps alive for the whole call. If an OID is
    // listed twice, the later entry's name and type apply.
    std::map<std::string, const Json*> by_oid;
    for (const Json& entry : custom_oids) {
        std::string oid = entry_oid(entry);
        // The tools print OIDs numerically: a symbolic one could never match
        // a line of the answer, so it is not asked for.
        if (!is_numeric_oid(oid)) continue;
        args.push_back(oid);
        by_oid[oid] = &entry;
    }
    // With nothing left to ask for, no tool is run and the result is an empty list, not an error.
    if (by_oid.empty()) return {Json::array(), std::nullopt};
    SnmpOutput out = run_get(base, std::move(args), settings);
    if (out.error) return {Json(), out.error};
    Json metrics = Json::array();
    for_each_value(out.out, [&](const SnmpLine& line) {
        auto it = by_oid.find(line.oid);
        // A line of the answer whose OID was not asked for has no entry to describe it and is
        // dropped.
        if (it == by_oid.end()) return;
        const Json& entry = *it->second;
        Json type = entry.value("type", Json("gauge"));
        Json record = Json::object();
        record["name"] = entry.value("name", Json());
        record["oid"] = line.oid;
        // A type that is missing or not a text is treated as "gauge", which lets the value become
        // a number.
        record["value"] = custom_value(*line.value, type.is_string() ? type.get<std::string>() : "gauge");
        metrics.push_back(std::move(record));
    });
    return {std::move(metrics), std::nullopt};
}

bool wants(const Json& capabilities, const char* what) {
    return std::find(capabilities.begin(), capabilities.end(), Json(what)) != capabilities.end();
}

}  // namespace

// Polls one device in this order: the policy check, the common arguments, the checks on the
// configuration, then the wanted steps. A failed system or interface step replaces everything
// gathered so far with an error record. Malformed configuration is thrown instead and turned into
// a record by the batch. Runs on worker threads, several at once, so it works only on its
// arguments and local values.
Json snmp::detail::poll_device(const Json& target, const SnmpSettings& settings) {
    const Json device_id = target.value("device_id", Json());
    const std::string name = log_safe(snmp_device_key(device_id), LOGGED_ID_BYTES);
    // Every device is a target the configuration names: the local policy
    // decides whether it may be polled, and the tools get an address it
    // allows rather than a name they would resolve again.
    Json checked;
    auto ip = target.find("ip");
    if (local_policy() && (ip == target.end() || ip->is_string())) {
        // A target without an address is checked as 127.0.0.1.
        const std::string host = ip == target.end() ? std::string("127.0.0.1") : ip->get<std::string>();
        TargetPolicyScope governed;
        net::TargetCheck allowed = net::check_target(host);
        if (!allowed.allowed) {
            log(fmt::format("SNMP poll refused for {}: {}", name, allowed.error), LogLevel::error);
            return failed_poll(device_id, SnmpError{"unknown", allowed.error});
        }
        if (allowed.connect_to != host) {
            // The target is const, so the allowed address goes into a copy; `checked` stays null
            // when the address did not change, and the original is then used.
            checked = target;
            checked["ip"] = allowed.connect_to;
        }
    }
    SnmpBaseArgs base = build_base_args(checked.is_null() ? target : checked, settings);
    if (base.error) return failed_poll(device_id, *base.error);

    const Json custom_oids = target.value("custom_oids", Json());
    if (!custom_oids.is_null() && !custom_oids.is_array()) throw std::invalid_argument("custom_oids is not a list");
    // An OID is the other argument a tool takes without an option in front:
    // one that could be read as an option is refused.
    for (const Json& entry : custom_oids)
        if (entry.is_object() && entry.contains("oid") && entry["oid"].is_string() &&
            entry["oid"].get_ref<const std::string&>().starts_with('-'))
            return failed_poll(device_id, SnmpError{"unknown", "Invalid OID: " + entry["oid"].get<std::string>()});

    // Without the member both standard steps run. An empty list turns both off and leaves only the
    // custom OIDs.
    const Json capabilities = target.contains("capabilities") ? target["capabilities"] : Json{"system", "if_table"};
    if (!capabilities.is_array()) throw std::invalid_argument("capabilities is not a list");

    // A step cut short by the deadline or the exit request is no failure of
    // the device worth a line.
    auto report_failure = [&](const char* step, const SnmpError& error) {
        if (should_stop()) return;
        log(fmt::format("SNMP {} poll failed for {}: {}", step, name, log_safe(error.message, LOGGED_TEXT_BYTES)),
            LogLevel::error);
    };
    Json result = Json::object();
    result["device_id"] = device_id;
    if (wants(capabilities, "system")) {
        StepResult system = poll_system(base, settings);
        if (system.error) {
            report_failure("system", *system.error);
            return failed_poll(device_id, *system.error);
        }
        result["system"] = std::move(system.value);
    }
    if (wants(capabilities, "if_table")) {
        InterfaceTables tables;
        if (auto error = poll_interfaces(base, settings, tables)) {
            report_failure("interface", *error);
            return failed_poll(device_id, *error);
        }
        result["interfaces"] = std::move(tables.interfaces);
        result["interface_metrics"] = std::move(tables.interface_metrics);
        result["hc_counters"] = tables.hc_counters;
    }
    // Also false for null, so a target without custom OIDs ends here.
    if (!custom_oids.empty()) {
        StepResult custom = poll_custom_oids(base, custom_oids, settings);
        if (custom.error) {
            report_failure("custom OID", *custom.error);
            // A failure here does not discard the steps before it: the record gets no "error"
            // member and is still remembered as a good result.
            result["custom_metrics_error"] = custom.error->to_json();
        } else {
            result["custom_metrics"] = std::move(custom.value);
        }
    }
    return result;
}

SnmpCollector::SnmpCollector(Json targets, SnmpPollerMemory& memory, SnmpPollSettings settings)
    : targets_(std::move(targets)), memory_(memory), settings_(std::move(settings)) {
    // No targets at all is the same as an empty list. A malformed entry is refused here, before
    // any device is contacted.
    if (targets_.is_null()) targets_ = Json::array();
    if (!targets_.is_array()) throw std::invalid_argument("snmp_targets is not a list");
    for (const Json& target : targets_)
        if (!target.is_object()) throw std::invalid_argument("SNMP target is not an object: " + target.dump());
}

namespace {

// Returns a reference into `target`, which must outlive it. poll_all calls this for the whole list
// first, so a single target without the member ends the call before any polling.
const Json& device_id_of(const Json& target) {
    auto it = target.find("device_id");
    if (it == target.end()) throw std::invalid_argument("SNMP target without device_id: " + target.dump());
    return *it;
}

// Worker threads of every batch still alive, earlier batches' included: a
// new batch starts only as many as this leaves of the pool's size.
std::atomic<int> live_workers{0};

// What one task gave.
struct TaskOutcome {
    // Stays false for a task that was not taken or was cut short; `failed` and `error` count only
    // when it is true.
    bool done = false;
    bool failed = false;
    Json result;
    std::string error;
};

// One batch, shared between the poller and its workers; whichever lets go
// last frees it. The targets and settings are fixed before the first worker
// starts; everything else is guarded by the mutex.
struct PollBatch {
    // Copies, because a worker may outlive the gather call and the collector that started it.
    std::vector<Json> targets;
    SnmpSettings commands;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<size_t> queue;  // tasks not yet taken, by index
    std::vector<TaskOutcome> outcomes;
    size_t finished = 0;
    // Counted up by gather before the thread starts and down by the worker at its end, so 0 means
    // that no worker of this batch is left.
    int running = 0;  // workers not yet ended
    bool cancelled = false;

    // A worker: takes tasks until none is left, the batch is cancelled or its
    // deadline has passed. The deadline is in force on this thread, so the
    // tool runs of a task end with it.
    void work(Deadline deadline) {
        {
            DeadlineScope scope(deadline);
            while (true) {
                size_t k = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (cancelled || queue.empty() || should_stop()) break;
                    k = queue.front();
                    queue.pop_front();
                }
                // Done without the lock, which is what allows several devices to be polled at the
                // same time.
                TaskOutcome outcome = run(targets[k]);
                // Cut short by the deadline or the exit request: what it
                // gave is no result of the device.
                if (should_stop()) break;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // May still happen after gather has taken the results; the index then falls
                    // into the replacement list.
                    outcomes[k] = std::move(outcome);
                    ++finished;
                }
                changed.notify_all();
            }
        }
        // Gives the place in the pool back only when the polling is over, so a worker stuck in a
        // slow device goes on counting against later batches.
        live_workers.fetch_sub(1);
        {
            std::lock_guard<std::mutex> lock(mutex);
            --running;
        }
        changed.notify_all();
    }

    // Turns every exception into an outcome, since one that escaped from the thread would
    // terminate the process.
    TaskOutcome run(const Json& target) const {
        TaskOutcome outcome;
        try {
            outcome.result = snmp::detail::poll_device(target, commands);
        } catch (const std::exception& e) {
            outcome.failed = true;
            outcome.error = e.what();
        } catch (...) {
            outcome.failed = true;
            outcome.error = "unknown failure";
        }
        outcome.done = true;
        return outcome;
    }
};

}  // namespace

int snmp::detail::live_poll_workers() { return live_workers.load(); }

// With an interval of 60 and a last poll at 100, the device is not due at 159 and is due at 160.
// The default interval is 60 seconds. The clock is monotonic, so changes of the system time do not
// matter.
bool SnmpCollector::is_device_due(const Json& target) const {
    const std::string key = snmp_device_key(device_id_of(target));
    double interval = 60;
    if (auto it = target.find("interval"); it != target.end()) {
        if (!it->is_number()) throw std::invalid_argument("SNMP target " + key + ": interval is not a number");
        interval = it->get<double>();
    }
    auto last = memory_.last_poll_times.find(key);
    double last_poll = last == memory_.last_poll_times.end() ? 0.0 : last->second;
    return settings_.clock->monotonic() - last_poll >= interval;
}

// Returns the fresh results followed by the remembered ones of devices that were not polled this
// time, so the order need not be that of the configuration.
Json SnmpCollector::poll_all() {
    std::set<std::string> current;
    // Devices that have left the configuration are forgotten, both poll time and result, so the
    // memory does not grow with old ids.
    for (const Json& target : targets_) current.insert(snmp_device_key(device_id_of(target)));
    for (auto it = memory_.last_poll_times.begin(); it != memory_.last_poll_times.end();) {
        if (current.count(it->first)) {
            ++it;
            continue;
        }
        memory_.last_results.erase(it->first);
        it = memory_.last_poll_times.erase(it);
    }
    // Covers results that have no poll time beside them, which the loop above does not visit.
    for (auto it = memory_.last_results.begin(); it != memory_.last_results.end();)
        it = current.count(it->first) ? std::next(it) : memory_.last_results.erase(it);

    std::vector<size_t> due_targets;
    for (size_t i = 0; i < targets_.size(); ++i)
        if (is_device_due(targets_[i])) due_targets.push_back(i);

    // More due devices than one cycle can poll: those polled longest ago
    // (never polled first) go now, the others wait for a later cycle.
    const size_t max_devices = static_cast<size_t>(std::max(1, settings_.max_devices));
    if (due_targets.size() > max_devices) {
        log(fmt::format("SNMP: {} devices due, polling {} this cycle; the others wait for a later cycle",
                        due_targets.size(), max_devices),
            LogLevel::warn);
        auto last_poll = [&](size_t i) {
            auto it = memory_.last_poll_times.find(snmp_device_key(targets_[i]["device_id"]));
            return it == memory_.last_poll_times.end() ? 0.0 : it->second;
        };
        // With devices 0, 1 and 2 last polled at 50, 0 and 20 and a limit of 2, the order becomes
        // 1, 2, 0 and device 0 waits. Equal times keep the configured order, and the second sort
        // restores it for those chosen.
        std::stable_sort(due_targets.begin(), due_targets.end(),
                         [&](size_t a, size_t b) { return last_poll(a) < last_poll(b); });
        due_targets.resize(max_devices);
        std::sort(due_targets.begin(), due_targets.end());
    }
    std::vector<bool> polled(targets_.size());
    for (size_t i : due_targets) polled[i] = true;

    Json devices = Json::array();
    if (!due_targets.empty()) gather(due_targets, devices);

    for (size_t i = 0; i < targets_.size(); ++i) {
        if (polled[i]) continue;
        auto it = memory_.last_results.find(snmp_device_key(targets_[i]["device_id"]));
        // A device without a good result so far has nothing to repeat and is left out.
        if (it != memory_.last_results.end()) devices.push_back(it->second);
    }
    Json out = Json::object();
    out["devices"] = std::move(devices);
    return out;
}

// Polls the given targets in parallel and appends their records to `devices` in the order of
// `due_targets`, whichever finishes first. It waits for the workers only up to a deadline; they
// are detached and hold the batch through a shared pointer, so one that is late can end later by
// itself.
void SnmpCollector::gather(const std::vector<size_t>& due_targets, Json& devices) {
    const Clock& clock = *settings_.clock;
    const size_t n = due_targets.size();
    auto batch = std::make_shared<PollBatch>();
    for (size_t i : due_targets) batch->targets.push_back(targets_[i]);
    batch->commands = settings_.commands;
    batch->outcomes.resize(n);
    for (size_t k = 0; k < n; ++k) batch->queue.push_back(k);

    // Whichever comes first, the calling thread's own deadline or the batch's time-out, holds for
    // the wait below and for the workers.
    const Deadline deadline = current_deadline().earliest(Deadline::after(settings_.executor_timeout));
    const int pool_size = std::max(1, settings_.max_workers);
    const size_t wanted = std::min(n, static_cast<size_t>(pool_size));
    size_t started = 0;
    for (; started < wanted; ++started) {
        // Takes a place first and gives it back if there was none: with a pool of 4 and 4 workers
        // alive fetch_add returns 4, so the loop ends. Testing before adding would let two callers
        // take the same place.
        if (live_workers.fetch_add(1) >= pool_size) {
            live_workers.fetch_sub(1);
            if (started == 0)
                log(fmt::format("SNMP worker pool failed: all {} workers are still busy", pool_size), LogLevel::error);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(batch->mutex);
            // Counted before the thread exists; otherwise a quick worker could count itself out
            // first and the wait for 0 would be wrong.
            ++batch->running;
        }
        try {
            std::thread([batch, deadline] { batch->work(deadline); }).detach();
        } catch (const std::exception& e) {
            // The thread did not start, so both counts are taken back here. Workers already
            // started go on and empty the queue alone.
            live_workers.fetch_sub(1);
            std::lock_guard<std::mutex> lock(batch->mutex);
            --batch->running;
            log(fmt::format("SNMP worker pool failed: {}", log_safe(e.what(), LOGGED_TEXT_BYTES)), LogLevel::error);
            break;
        }
    }
    // Without a worker nothing is recorded, so the poll times stay as they were and the devices
    // are still due in the next cycle.
    if (started == 0) return;

    // Wait for every task, until the deadline or the agent's end; then cancel
    // what is left: tasks not started never start, running ones end with
    // their deadline or the exit request (their tools killed), and their
    // workers get a short grace to end before this call returns.
    std::vector<TaskOutcome> outcomes;
    size_t unfinished = 0;
    {
        std::unique_lock<std::mutex> lock(batch->mutex);
        while (batch->finished < n && !deadline.passed() && !exit_event.is_set()) {
            // Only workers signal `changed`, so the exit event is noticed by waking up at short
            // intervals.
            const double slice = std::min(STOP_CHECK_SECONDS, deadline.remaining());
            batch->changed.wait_for(lock, std::chrono::duration<double>(slice));
        }
        batch->cancelled = true;
        batch->queue.clear();
        outcomes = std::move(batch->outcomes);
        // A worker finishing during or after the grace period still writes to its index, so the
        // moved list is replaced by one of the same length that nobody reads.
        batch->outcomes.assign(n, TaskOutcome{});
        // Taken under the same lock as the outcomes, so the count and the list agree.
        unfinished = n - batch->finished;
        // The wait releases the mutex, which the workers need in order to count themselves out.
        batch->changed.wait_for(lock, std::chrono::duration<double>(snmp::CANCEL_GRACE),
                                [&] { return batch->running == 0; });
        if (batch->running > 0)
            log(fmt::format("SNMP: {} workers still running after their batch was cancelled", batch->running),
                LogLevel::warn);
    }
    // When the agent is ending, unpolled devices are left out altogether: no time-out record, and
    // no new poll time.
    const bool ending = exit_event.is_set() && unfinished > 0;
    if (ending) log(fmt::format("SNMP polling cancelled: {} devices left unpolled", unfinished), LogLevel::info);

    for (size_t k = 0; k < n; ++k) {
        const TaskOutcome& outcome = outcomes[k];
        if (ending && !outcome.done) continue;
        const Json& device_id = batch->targets[k]["device_id"];
        const std::string key = snmp_device_key(device_id);
        Json result;
        // Also covers a task that was still in the queue at the deadline because all workers were
        // busy with others.
        if (!outcome.done) {
            log("SNMP executor timeout for device " + log_safe(key, LOGGED_ID_BYTES), LogLevel::error);
            result = failed_poll(device_id, SnmpError{"timeout", fmt::format("Executor timeout after {:g}s",
                                                                            settings_.executor_timeout)});
        } else if (outcome.failed) {
            log(fmt::format("SNMP error for device {}: {}", log_safe(key, LOGGED_ID_BYTES),
                            log_safe(outcome.error, LOGGED_TEXT_BYTES)),
                LogLevel::error);
            result = failed_poll(device_id, SnmpError{"unknown", outcome.error});
        } else {
            result = outcome.result;
        }
        // Set after a failure too, so a device that does not answer waits for its full interval
        // before the next try.
        memory_.last_poll_times[key] = clock.monotonic();
        // An error does not replace the last good result, which is then what poll_all repeats
        // until the next poll.
        if (!result.contains("error")) memory_.last_results[key] = result;
        devices.push_back(std::move(result));
    }
}

Json snmp_metrics(const Json& targets, SnmpPollerMemory& memory, const SnmpPollSettings& settings) {
    std::string path = settings.commands.search_path ? *settings.commands.search_path
                                                     : get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    // Looked up before anything else, so a missing tool gives one log line and null instead of an
    // error record for every device.
    if (find_program("snmpget", path).empty()) {
        log("snmpget not found in PATH, skipping SNMP polling", LogLevel::error);
        return nullptr;
    }
    // Other values that are not a list go on to the collector, whose constructor throws.
    if (targets.is_null() || (targets.is_array() && targets.empty())) return nullptr;
    return SnmpCollector(targets, memory, settings).poll_all();
}

// Uses the process-wide memory and settings read from the environment; the other overload takes
// both from its caller.
Json snmp_metrics(const Json& targets) {
    SnmpPollSettings settings;
    settings.commands = SnmpSettings::from_environment();
    return snmp_metrics(targets, snmp_poller_memory(), settings);
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::snmp {
namespace {
constexpr Capability SNMP{
    .name = "snmp",
    .rank = 210,
    .section = BannerSection::networking,
    .hint = "requires net-snmp",
    .posix = CapabilityCheck::program_on_path("snmpget"),
    .windows = CapabilityCheck::absent(),
    .package = "snmp",
};

// Polls the devices of `snmp_targets` whenever they are set; the capability
// is reported, not gated on.
void emit_snmp(const CycleContext& cycle, const Emit& emit) {
    if (!is_set(cycle.config, "snmp_targets")) return;
    Json targets = cycle.config["snmp_targets"];
    // The operator's ceiling on the devices the server may name.
    if (auto policy = local_policy(); policy && policy->max_snmp_devices() && targets.is_array() &&
                                      targets.size() > static_cast<std::size_t>(*policy->max_snmp_devices())) {
        log(fmt::format("SNMP: {} devices configured, the local policy allows {}", targets.size(),
                        *policy->max_snmp_devices()),
            LogLevel::warn);
        // With 12 devices and a ceiling of 10 the last two are dropped. `targets` is a copy, so
        // the configuration itself is not changed.
        targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(*policy->max_snmp_devices()), targets.end());
    }
    // The list moves into the callable, which therefore does not depend on this function's locals
    // when it is run.
    emit("snmp_metrics", [targets = std::move(targets)] { return snmp_metrics(targets); });
}
}  // namespace

const CollectorDescriptor SNMP_COLLECTOR{
    .config_key = "snmp_targets",
    .emit = emit_snmp,
    .reports = {&SNMP},
    .tools = {{"snmpget", "^.*$", false}, {"snmpbulkwalk", "^.*$", false}},
    .configured_targets = true,
};
}  // namespace qv::snmp
