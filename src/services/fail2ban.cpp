#include "services/fail2ban.h"

#include <algorithm>

#include "core/debug.h"
#include "core/subprocess_utils.h"
#include "core/text.h"
#include "services/common.h"

namespace qv {
namespace {

CommandResult fail2ban_client(std::vector<std::string> args, double timeout) {
    std::vector<std::string> cmd = {"sudo", "-n", "fail2ban-client"};
    for (auto& a : args) cmd.push_back(std::move(a));
    RunOptions options;
    options.timeout = timeout;
    return run_command(cmd, options);
}

// Why a run did not complete: the runner's own description.
std::string run_error(const CommandResult& r) {
    if (r.status == CommandResult::Status::timed_out) return "timed out";
    return r.error.empty() ? std::string("failed to run") : r.error;
}

// The text after the line's first colon.
std::string after_colon(const std::string& line) {
    auto colon = line.find(':');
    return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

constexpr const char* JAIL_LABELS[] = {"Currently failed:", "Total failed:", "Currently banned:", "Total banned:",
                                       "Banned IP list:"};
constexpr const char* JAIL_KEYS[] = {"currently_failed", "total_failed", "currently_banned", "total_banned"};

Fail2banCache _fail2ban_cache;

}  // namespace

bool fail2ban_available() {
    auto r = fail2ban_client({"status"}, 5.0);
    if (r.status == CommandResult::Status::timed_out) {
        log("fail2ban-client availability check timed out", "error");
        return false;
    }
    return r.ok();
}

std::string _parse_fail2ban_version(const std::string& output) {
    // What the search for v?([\d.]+) finds: the first run of digits and dots.
    // Scanned by hand: std::regex recurses once per character it matches, and
    // a long enough run in the output would overflow the stack.
    std::string text = trim(output);
    auto in_version = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    auto first = std::find_if(text.begin(), text.end(), in_version);
    if (first == text.end()) return text;
    return std::string(first, std::find_if_not(first, text.end(), in_version));
}

std::string get_fail2ban_version() {
    auto r = fail2ban_client({"version"}, 5.0);
    if (!r.completed()) {
        log("Error getting fail2ban version: " + run_error(r), "debug");
        return "unknown";
    }
    if (r.returncode != 0) return "unknown";
    return _parse_fail2ban_version(utf8_drop_invalid(r.out));
}

std::vector<std::string> _parse_jail_list(const std::string& output) {
    for (const auto& raw : services::split(output, '\n')) {
        if (raw.find("Jail list:") == std::string::npos) continue;
        std::string rest = trim(after_colon(raw));
        if (rest.empty()) continue;
        std::vector<std::string> jails;
        for (const auto& name : services::split(rest, ',')) jails.push_back(trim(name));
        return jails;
    }
    return {};
}

std::vector<std::string> get_jail_list() {
    auto r = fail2ban_client({"status"}, 10.0);
    if (!r.completed()) {
        log("Error getting jail list: " + run_error(r), "error");
        return {};
    }
    if (r.returncode != 0) {
        log("fail2ban-client status failed: " + trim(utf8_drop_invalid(r.err)), "error");
        return {};
    }
    return _parse_jail_list(utf8_drop_invalid(r.out));
}

Json _parse_jail_status(const std::string& jail_name, const std::string& output) {
    Json entry = Json::object();
    entry["name"] = jail_name;
    for (const char* key : JAIL_KEYS) entry[key] = 0;
    entry["banned_ips"] = Json::array();
    for (const auto& raw : services::split(output, '\n')) {
        std::string line = trim(raw);
        for (size_t i = 0; i < std::size(JAIL_LABELS); ++i) {
            if (line.find(JAIL_LABELS[i]) == std::string::npos) continue;
            if (i < std::size(JAIL_KEYS)) {
                auto parts = services::split(line, ':');
                if (auto v = services::parse_int(parts.size() > 1 ? parts[1] : std::string())) entry[JAIL_KEYS[i]] = *v;
            } else {
                std::string ips = trim(after_colon(line));
                if (!ips.empty()) {
                    Json list = Json::array();
                    size_t pos = 0;
                    while (pos < ips.size()) {
                        size_t start = ips.find_first_not_of(" \t\r\n\f\v", pos);
                        if (start == std::string::npos) break;
                        size_t end = ips.find_first_of(" \t\r\n\f\v", start);
                        if (end == std::string::npos) end = ips.size();
                        list.push_back(ips.substr(start, end - start));
                        pos = end;
                    }
                    entry["banned_ips"] = std::move(list);
                }
            }
            break;
        }
    }
    return entry;
}

Json get_jail_status(const std::string& jail_name) {
    auto r = fail2ban_client({"status", jail_name}, 10.0);
    if (!r.completed()) {
        log("Error getting jail status for " + jail_name + ": " + run_error(r), "error");
        return nullptr;
    }
    if (r.returncode != 0) {
        log("fail2ban-client status " + jail_name + " failed: " + trim(utf8_drop_invalid(r.err)), "error");
        return nullptr;
    }
    return _parse_jail_status(jail_name, utf8_drop_invalid(r.out));
}

Json fail2ban_metrics_cached(Fail2banCache& cache, const Clock& clock) {
    const double now = clock.wall();
    const double age = now - cache.timestamp;
    // A wall clock set back makes the age negative: read afresh rather than
    // reuse the record until the clock catches up.
    if (age >= 0 && age < CACHE_TTL) return cache.data;
    Json record = Json::object();
    if (!fail2ban_available()) {
        log("fail2ban unavailable (not installed or no sudo permissions)", "debug");
    } else {
        auto jails = get_jail_list();
        if (jails.empty()) {
            log("No fail2ban jails found", "debug");
            record["version"] = get_fail2ban_version();
            record["jails"] = Json::array();
        } else {
            Json entries = Json::array();
            for (const auto& jail : jails) {
                Json entry = get_jail_status(jail);
                if (!entry.is_null()) entries.push_back(std::move(entry));
            }
            record["version"] = get_fail2ban_version();
            record["jails"] = std::move(entries);
        }
    }
    cache.timestamp = now;
    cache.data = record;
    return record;
}

Json fail2ban_metrics() { return fail2ban_metrics_cached(_fail2ban_cache, system_clock()); }

}  // namespace qv
