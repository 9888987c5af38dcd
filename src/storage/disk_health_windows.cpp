/*
 * Runs two PowerShell queries, one for the physical disks and one for their reliability counters,
 * and joins the results in memory. Both go through run_powershell, which reduces each outcome to a
 * JSON list or null. The disk query comes first and decides the outcome: if it fails, the second
 * query is not run. The counters are optional, so a failed second query or an unmatched disk only
 * leaves out the "reliability" member.
 */
#include "storage/disk_health_windows.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv {
namespace {

using storage::PHYSICAL_DISK_QUERY;
using storage::RELIABILITY_QUERY;
using storage::WMI_TIMEOUT_SECONDS;

// 4 MiB. Checked before the output is cleaned and parsed, so an oversized reply costs no parsing.
constexpr std::size_t MAX_POWERSHELL_OUTPUT = 4 << 20;

// The counters by DeviceId (later ones win), for the members that are
// objects with a non-null DeviceId.
std::map<Json, Json> index_counters(const Json& counters) {
    std::map<Json, Json> index;
    if (!counters.is_array()) return index;
    for (const auto& counter : counters) {
        if (!counter.is_object()) continue;
        auto id = counter.find("DeviceId");
        if (id == counter.end() || id->is_null()) continue;
        // The key is the JSON value itself, not its text, so a counter matches a disk only when
        // the two values compare equal as JSON.
        index[*id] = counter;
    }
    return index;
}

// The first `max_chars` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    std::size_t cut = 0;
    // Each step advances at least one byte, so the loop ends even if a sequence length came back
    // as 0. The cut falls between characters, not inside one.
    for (std::size_t chars = 0; cut < text.size() && chars < max_chars; ++chars)
        cut += std::max<std::size_t>(1, utf8_sequence_length(text, cut));
    return text.substr(0, cut);
}

}  // namespace

Json storage::detail::run_powershell(const platform::PowerShell& shell, const std::string& query) {
    CommandResult r = shell.run(query, WMI_TIMEOUT_SECONDS);
    using Status = CommandResult::Status;
    if (r.status == Status::timed_out) {
        log(fmt::format("disk_health_windows: PowerShell timed out after {}s", WMI_TIMEOUT_SECONDS), LogLevel::debug);
        return nullptr;
    }
    if (r.status != Status::completed) {
        log(fmt::format("disk_health_windows: PowerShell not found: {}", r.error), LogLevel::debug);
        return nullptr;
    }
    if (r.returncode != 0) {
        // Escaped so that a multi-line error stays one log line.
        std::string err = log_safe(first_chars(trim(utf8_drop_invalid(r.err)), 200), 1024);
        log(fmt::format("disk_health_windows: PowerShell exit {}: {}", r.returncode, err), LogLevel::debug);
        return nullptr;
    }
    if (r.out.size() > MAX_POWERSHELL_OUTPUT) {
        log(fmt::format("disk_health_windows: JSON parse failed: output of {} bytes is too large", r.out.size()),
            LogLevel::debug);
        return nullptr;
    }
    std::string text = trim(utf8_drop_invalid(r.out));
    // A query that matches nothing prints nothing. That is a valid answer, kept apart from the
    // null that marks a failure.
    if (text.empty()) return Json::array();
    Json value;
    try {
        value = parse_json(text);
    } catch (const std::exception& e) {
        log(fmt::format("disk_health_windows: JSON parse failed: {}", e.what()), LogLevel::debug);
        return nullptr;
    }
    // ConvertTo-Json writes a single piped item as a bare object, so a machine with one disk ends
    // up here.
    if (value.is_object()) return Json::array({std::move(value)});
    if (value.is_array()) return value;
    log(fmt::format("disk_health_windows: unexpected JSON shape: {}", value.type_name()), LogLevel::debug);
    return nullptr;
}

Json disk_health_windows_with(const platform::PowerShell& shell) {
    Json disks = storage::detail::run_powershell(shell, PHYSICAL_DISK_QUERY);
    if (disks.is_null()) return nullptr;
    // A null from this query is not an array, so index_counters turns it into an empty map and the
    // disks are returned without counters.
    auto counters = index_counters(storage::detail::run_powershell(shell, RELIABILITY_QUERY));
    for (auto& disk : disks) {
        if (!disk.is_object()) continue;
        // ObjectId is tried before SerialNumber, and the first one that finds a counter ends the
        // search.
        for (const char* member : {"ObjectId", "SerialNumber"}) {
            auto key = disk.find(member);
            if (key == disk.end() || !is_set(*key)) continue;
            auto found = counters.find(*key);
            if (found == counters.end()) continue;
            disk["reliability"] = found->second;
            break;
        }
    }
    return disks;
}

Json disk_health_windows() { return disk_health_windows_with(platform::system_powershell()); }

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::storage {
namespace {
constexpr Capability DISK_HEALTH{
    .name = "disk_health",
    .rank = 220,
    .section = BannerSection::storage,
    .hint = "requires WMI Storage namespace access",
    .posix = CapabilityCheck::absent(),
    .windows = CapabilityCheck::of(CapabilityCheck::Kind::wmi_storage),
};
}  // namespace

const CollectorDescriptor DISK_HEALTH_COLLECTOR{
    .config_key = "disk_health",
    .rows = {{"disk_health", "disk_health_windows", call<disk_health_windows>}},
    .gate = &DISK_HEALTH,
    .tools = {{"powershell", "^-NoProfile -NonInteractive -Command .*$", false}},
    .systems = Systems::windows,
};
}  // namespace qv::storage
