/*
 * Runs fail2ban-client through sudo and turns its text output into one JSON record: the version
 * and an entry for each jail whose status could be read. fail2ban_metrics_cached drives the work:
 * it tests availability, lists the jails, queries them one by one and reads the version last. The
 * get_ functions turn a failed run into a plain value ("unknown", an empty list or null), while
 * the parsers in detail work on text alone and start nothing. The record goes into a process-wide
 * cache, so a call made while it is still fresh starts no process.
 */
#include "services/fail2ban.h"

#include <algorithm>

#include "core/debug.h"
#include "core/subprocess_utils.h"
#include "core/text.h"
#include "core/tool_run.h"
#include "services/common.h"

namespace qv::services {
namespace {

// Bytes of fail2ban-client's messages (and of a jail name it listed) that
// reach a log line.
constexpr std::size_t LOGGED_BYTES = 1024;

// "sudo -n fail2ban-client ARGS...".
std::vector<std::string> fail2ban_client(std::vector<std::string> args) {
    args.insert(args.begin(), "fail2ban-client");
    return sudo_command(std::move(args));
}

ToolRunOptions within(double timeout) {
    ToolRunOptions options;
    options.timeout = timeout;
    return options;
}

// Why a run did not complete: "timed out", or the runner's own description.
std::string run_error(const ToolError& e) {
    if (e.kind == ToolError::Kind::timed_out) return "timed out";
    // An empty what() would leave the log line without a reason, so a fixed text stands in for it.
    return *e.what() ? log_safe(e.what(), LOGGED_BYTES) : std::string("failed to run");
}

// The text after the line's first colon.
std::string after_colon(const std::string& line) {
    auto colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// Order matters here: the first four labels pair by index with JAIL_KEYS, so index 2, "Currently
// banned:", fills currently_banned. The fifth lies past the end of JAIL_KEYS, which is how
// parse_jail_status knows the address list from a counter.
constexpr const char* JAIL_LABELS[] = {"Currently failed:", "Total failed:", "Currently banned:", "Total banned:",
                                       "Banned IP list:"};
constexpr const char* JAIL_KEYS[] = {"currently_failed", "total_failed", "currently_banned", "total_banned"};

// Its timestamp starts at 0, so under a present-day clock the first call finds it expired and
// reads afresh.
Fail2banCache process_cache;

}  // namespace

bool fail2ban_available() {
    return tool_available(fail2ban_client({"status"}), within(5.0), "fail2ban-client availability check timed out");
}

// "v1.0.2" gives "1.0.2"; a text with neither digit nor dot comes back whole, only trimmed.
std::string detail::parse_fail2ban_version(const std::string& output) {
    // What the search for v?([\d.]+) finds: the first run of digits and dots.
    // Scanned by hand: std::regex recurses once per character it matches, and
    // a long enough run in the output would overflow the stack.
    std::string text = trim(output);
    auto in_version = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    auto first = std::find_if(text.begin(), text.end(), in_version);
    if (first == text.end()) return text;
    return std::string(first, std::find_if_not(first, text.end(), in_version));
}

// A time-out, a runner error and a non-zero exit all give "unknown", so the record has a text as
// its version in each of these cases.
std::string get_fail2ban_version() {
    ToolOutput r;
    try {
        r = run_tool(fail2ban_client({"version"}), within(5.0));
    } catch (const ToolError& e) {
        log("Error getting fail2ban version: " + run_error(e), LogLevel::debug);
        return "unknown";
    }
    if (r.returncode != 0) return "unknown";
    return detail::parse_fail2ban_version(utf8_drop_invalid(r.out));
}

// Takes the first "Jail list:" line that has something after its colon. "`- Jail list: sshd,
// nginx-http-auth" gives "sshd" and "nginx-http-auth"; the trim removes the space left behind each
// comma. No such line, or only empty ones, gives an empty list.
std::vector<std::string> detail::parse_jail_list(const std::string& output) {
    for (const auto& raw : split(output, '\n')) {
        if (raw.find("Jail list:") == std::string::npos) continue;
        std::string rest = trim(after_colon(raw));
        if (rest.empty()) continue;
        std::vector<std::string> jails;
        for (const auto& name : split(rest, ',')) jails.push_back(trim(name));
        return jails;
    }
    return {};
}

// An empty list stands for a failed run as well as for a server without jails. The caller treats
// both alike; only the error line in the log tells them apart.
std::vector<std::string> get_jail_list() {
    ToolOutput r;
    try {
        r = run_tool(fail2ban_client({"status"}), within(10.0));
    } catch (const ToolError& e) {
        log("Error getting jail list: " + run_error(e), LogLevel::error);
        return {};
    }
    if (r.returncode != 0) {
        log("fail2ban-client status failed: " + log_safe(trim(utf8_drop_invalid(r.err)), LOGGED_BYTES), LogLevel::error);
        return {};
    }
    return detail::parse_jail_list(utf8_drop_invalid(r.out));
}

// The counters start at 0 and the address list empty, so an entry has the same members even when
// the output lacks some of the lines.
Json detail::parse_jail_status(const std::string& jail_name, const std::string& output) {
    Json entry = Json::object();
    entry["name"] = jail_name;
    for (const char* key : JAIL_KEYS) entry[key] = 0;
    entry["banned_ips"] = Json::array();
    for (const auto& raw : split(output, '\n')) {
        std::string line = trim(raw);
        for (size_t i = 0; i < std::size(JAIL_LABELS); ++i) {
            // The label is searched for anywhere in the line because the client draws a tree in
            // front of it: "|- Currently failed: 3" matches index 0 and sets currently_failed to
            // 3.
            if (line.find(JAIL_LABELS[i]) == std::string::npos) continue;
            if (i < std::size(JAIL_KEYS)) {
                auto parts = split(line, ':');
                // A count that does not parse as an integer leaves the 0 set above.
                if (auto v = parse_int64(trim_view(parts.size() > 1 ? parts[1] : std::string()))) entry[JAIL_KEYS[i]] = *v;
            } else {
                // Everything after the first colon is kept, unlike the split used for the
                // counters, because IPv6 addresses contain colons themselves.
                std::string ips = trim(after_colon(line));
                if (!ips.empty()) {
                    Json list = Json::array();
                    for (std::string_view ip : split_ws(ips)) list.push_back(std::string(ip));
                    entry["banned_ips"] = std::move(list);
                }
            }
            break;
        }
    }
    return entry;
}

// Null marks a jail that could not be read, as distinct from an entry whose counters are all 0.
Json get_jail_status(const std::string& jail_name) {
    ToolOutput r;
    try {
        r = run_tool(fail2ban_client({"status", jail_name}), within(10.0));
    } catch (const ToolError& e) {
        log("Error getting jail status for " + log_safe(jail_name, LOGGED_BYTES) + ": " + run_error(e), LogLevel::error);
        return nullptr;
    }
    if (r.returncode != 0) {
        log("fail2ban-client status " + log_safe(jail_name, LOGGED_BYTES) +
                " failed: " + log_safe(trim(utf8_drop_invalid(r.err)), LOGGED_BYTES),
            LogLevel::error);
        return nullptr;
    }
    return detail::parse_jail_status(jail_name, utf8_drop_invalid(r.out));
}

Json fail2ban_metrics_cached(Fail2banCache& cache, const Clock& clock) {
    // Taken once, before any tool runs, and stored as the record's time, so the age counts from
    // the start of the read: one begun at 1000 that takes 8 seconds is reused until just before
    // 1060, not 1068.
    const double now = clock.wall();
    const double age = now - cache.timestamp;
    // A wall clock set back makes the age negative: read afresh rather than
    // reuse the record until the clock catches up.
    if (age >= 0 && age < FAIL2BAN_CACHE_TTL) return cache.data;
    Json record = Json::object();
    if (!fail2ban_available()) {
        log("fail2ban unavailable (not installed or no sudo permissions)", LogLevel::debug);
    } else {
        auto jails = get_jail_list();
        if (jails.empty()) {
            log("No fail2ban jails found", LogLevel::debug);
            record["version"] = get_fail2ban_version();
            record["jails"] = Json::array();
        } else {
            Json entries = Json::array();
            for (const auto& jail : jails) {
                Json entry = get_jail_status(jail);
                // A jail that fails is left out and the others are kept. If all of them fail,
                // "jails" is an empty array, just as when none are configured.
                if (!entry.is_null()) entries.push_back(std::move(entry));
            }
            record["version"] = get_fail2ban_version();
            record["jails"] = std::move(entries);
        }
    }
    // Both outcomes are stored, including the empty object of an unavailable tool, so a host
    // without fail2ban is probed once per cache lifetime and not on every call.
    cache.timestamp = now;
    cache.data = record;
    return record;
}

Json fail2ban_metrics() { return fail2ban_metrics_cached(process_cache, system_clock()); }

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
namespace {
// The posix check names the same "status" command that fail2ban_available runs, so both depend on
// the same sudo permission.
constexpr Capability FAIL2BAN{
    .name = "fail2ban",
    .rank = 150,
    .section = BannerSection::security,
    .hint = "requires sudo fail2ban-client",
    .posix = CapabilityCheck::sudo_tool("fail2ban-client", "status"),
    .windows = CapabilityCheck::absent(),
    .package = "fail2ban (server running)",
};
}  // namespace

// The JAIL pattern wants a letter, digit or underscore first, so a name cannot pass for an option:
// "status nginx-http-auth" matches, "status --help" does not. A jail name with a space or another
// character outside the set does not match either.
const CollectorDescriptor FAIL2BAN_COLLECTOR{
    .config_key = "fail2ban",
    .rows = {{"fail2ban", "fail2ban_metrics", call<fail2ban_metrics>}},
    .gate = &FAIL2BAN,
    .tools = {{"fail2ban-client", "version", true},
              {"fail2ban-client", "^status [A-Za-z0-9_][A-Za-z0-9_.@-]*$", true, "status JAIL"}},
    .systems = Systems::posix,
};
}  // namespace qv::services
