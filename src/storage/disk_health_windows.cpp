#include "storage/disk_health_windows.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/env.h"
#include "core/text.h"

namespace qv {
namespace {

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
        index[*id] = counter;
    }
    return index;
}

// The first `max_chars` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < text.size() && chars < max_chars; ++chars)
        cut += std::max<std::size_t>(1, utf8_sequence_length(text, cut));
    return text.substr(0, cut);
}

}  // namespace

Json _run_powershell(const platform::PowerShell& shell, const std::string& query) {
    CommandResult r = shell.run(query, WMI_TIMEOUT_SECONDS);
    using Status = CommandResult::Status;
    if (r.status == Status::timed_out) {
        log(fmt::format("disk_health_windows: PowerShell timed out after {}s", WMI_TIMEOUT_SECONDS), "debug");
        return nullptr;
    }
    if (r.status != Status::completed) {
        log(fmt::format("disk_health_windows: PowerShell not found: {}", r.error), "debug");
        return nullptr;
    }
    if (r.returncode != 0) {
        // Escaped so that a multi-line error stays one log line.
        std::string err = log_safe(first_chars(trim(utf8_drop_invalid(r.err)), 200), 1024);
        log(fmt::format("disk_health_windows: PowerShell exit {}: {}", r.returncode, err), "debug");
        return nullptr;
    }
    if (r.out.size() > MAX_POWERSHELL_OUTPUT) {
        log(fmt::format("disk_health_windows: JSON parse failed: output of {} bytes is too large", r.out.size()),
            "debug");
        return nullptr;
    }
    std::string text = trim(utf8_drop_invalid(r.out));
    if (text.empty()) return Json::array();
    Json value;
    try {
        value = parse_json(text);
    } catch (const std::exception& e) {
        log(fmt::format("disk_health_windows: JSON parse failed: {}", e.what()), "debug");
        return nullptr;
    }
    if (value.is_object()) return Json::array({std::move(value)});
    if (value.is_array()) return value;
    log(fmt::format("disk_health_windows: unexpected JSON shape: {}", value.type_name()), "debug");
    return nullptr;
}

Json disk_health_windows_with(bool windows_host, const platform::PowerShell& shell) {
    if (!windows_host) return nullptr;
    Json disks = _run_powershell(shell, _PHYSICAL_DISK_QUERY);
    if (disks.is_null()) return nullptr;
    auto counters = index_counters(_run_powershell(shell, _RELIABILITY_QUERY));
    for (auto& disk : disks) {
        if (!disk.is_object()) continue;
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

Json disk_health_windows() { return disk_health_windows_with(is_windows(), platform::system_powershell()); }

}  // namespace qv
