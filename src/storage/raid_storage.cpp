/*
 * Reports Linux software RAID arrays by reading the kernel's array list and running mdadm once for
 * each array. RaidStorage::collect drives the work: it answers from the cache while that is fresh,
 * otherwise checks mdadm, lists the devices, and turns each detail report into a JSON record. The
 * parsing functions keep no state. A malformed integer in a report throws, and get_raid_info turns
 * that into a null record that collect leaves out, so one bad array does not hide the others.
 */
#include "storage/raid_storage.h"

#include <array>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/fs.h"
#include "core/text.h"

namespace qv {
namespace {


// Matched as a substring with exactly this spacing. The line that holds it switches
// parse_raid_detail from fields to device rows.
constexpr std::string_view TABLE_HEADER = "Number   Major   Minor   RaidDevice";

// Empty text is not a number, and signs, dots and spaces are refused too.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The lenient counterpart of required_int: a "-" in a table column becomes null and the record
// survives.
Json digits_or_null(std::string_view s) {
    if (!all_digits(s)) return nullptr;
    auto value = parse_int64(s);
    return value ? Json(*value) : Json(nullptr);
}

// A value that must be an integer (white space around it allowed); a
// failure drops the whole array.
std::int64_t required_int(std::string_view value, std::string_view key) {
    auto parsed = parse_int64(trim_view(value));
    if (!parsed) throw std::runtime_error(fmt::format("invalid literal for int() with base 10: '{}' ({})", value, key));
    return *parsed;
}

// Lower-cases letters, turns every other character except digits into '_', then strips underscores
// from both ends: "Used Dev Size" becomes "used_dev_size". The results must equal the names in the
// field lists below, or apply_field ignores the line.
std::string normalise_key(std::string_view label) {
    std::string key;
    for (char c : label) {
        char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        key += ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) ? l : '_';
    }
    auto first = key.find_first_not_of('_');
    // A label without a letter or digit gives an empty key, which matches no field.
    if (first == std::string::npos) return {};
    return key.substr(first, key.find_last_not_of('_') - first + 1);
}

// "clean, degraded, recovering" becomes a list of three strings, and "clean" a list of one. The
// last piece is found when no separator remains, where substr takes the rest of the text.
Json split_state(std::string_view value) {
    Json parts = Json::array();
    while (true) {
        auto sep = value.find(", ");
        parts.push_back(std::string(value.substr(0, sep)));
        if (sep == std::string_view::npos) break;
        value.remove_prefix(sep + 2);
    }
    return parts;
}

// Sets each key up front, so consumers see the same members whether or not mdadm printed the line.
// Counts start at 0, the component list empty, and other unread values null. A field added to the
// lists below needs its key here as well, including any "_num", "_epoch" or "_percent" companion.
Json initial_record(const std::string& device) {
    Json r = Json::object();
    r["device"] = storage::device_name(device);
    r["raid_level"] = nullptr;
    r["state"] = nullptr;
    for (const char* k : {"active_devices", "total_devices", "failed_devices", "spare_devices", "working_devices"})
        r[k] = 0;
    r["component_devices"] = Json::array();
    for (const char* k : {"version", "creation_time", "creation_time_epoch", "update_time", "update_time_epoch",
                          "array_size", "array_size_num", "used_dev_size", "used_dev_size_num", "chunk_size",
                          "chunk_size_num", "events", "events_num", "name", "uuid", "persistence", "consistency_policy",
                          "resync_status", "resync_status_percent", "check_status", "check_status_percent",
                          "rebuild_status", "rebuild_status_percent", "preferred_minor", "physical_disks"})
        r[k] = nullptr;
    return r;
}

// These lists decide how apply_field converts a value. A key belongs in one of them only, since
// the first matching branch wins.
constexpr std::array<std::string_view, 7> TEXT_FIELDS = {"raid_level", "version", "name", "uuid", "persistence",
                                                         "consistency_policy", "events"};
constexpr std::array<std::string_view, 7> INT_FIELDS = {"active_devices", "total_devices",   "failed_devices",
                                                        "spare_devices",  "working_devices", "preferred_minor",
                                                        "physical_disks"};
constexpr std::array<std::string_view, 2> TIME_FIELDS = {"creation_time", "update_time"};
constexpr std::array<std::string_view, 3> SIZE_FIELDS = {"array_size", "used_dev_size", "chunk_size"};
constexpr std::array<std::string_view, 3> STATUS_FIELDS = {"resync_status", "check_status", "rebuild_status"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view key) {
    for (auto k : set)
        if (k == key) return true;
    return false;
}

// Stores the text of a field and, for some kinds, a derived companion beside it. Keys in no list
// are dropped without a message. Only the integer fields and the percentages can throw; sizes,
// times and event counts that do not parse leave a null companion next to the original text.
void apply_field(Json& record, const std::string& key, std::string_view value) {
    if (key == "state") {
        record["state"] = split_state(value);
    } else if (among(INT_FIELDS, key)) {
        record[key] = required_int(value, key);
    } else if (among(TEXT_FIELDS, key)) {
        record[key] = value;
        if (key == "events") record["events_num"] = digits_or_null(value);
    } else if (among(TIME_FIELDS, key)) {
        record[key] = value;
        record[key + "_epoch"] = storage::detail::parse_timestamp(value);
    } else if (among(SIZE_FIELDS, key)) {
        record[key] = value;
        record[key + "_num"] = storage::detail::parse_size_with_units(value);
    } else if (among(STATUS_FIELDS, key)) {
        record[key] = value;
        // "42% complete" stores 42 as the percentage. Without a '%' the companion keeps its
        // initial null.
        if (auto pct = value.find('%'); pct != std::string_view::npos)
            record[key + "_percent"] = required_int(value.substr(0, pct), key);
    }
}

// Counts from 0 for January, as tm_mon expects; -1 means an unknown name.
int month_index(std::string_view name) {
    static constexpr std::array<std::string_view, 12> MONTHS = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string l = lower(name);
    for (int i = 0; i < 12; ++i)
        if (MONTHS[i] == l) return i;
    return -1;
}

// Only the form of the name is checked; whether the weekday fits the date is not compared.
bool is_weekday(std::string_view name) {
    static constexpr std::array<std::string_view, 7> DAYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    std::string l = lower(name);
    for (auto d : DAYS)
        if (d == l) return true;
    return false;
}

// A number of 1 to `max_digits` digits within [lo, hi].
std::optional<int> small_number(std::string_view s, std::size_t max_digits, int lo, int hi) {
    // The digit check refuses signs, and the length limit keeps the value small enough for the int
    // cast. Leading zeros pass, so "09" gives 9.
    if (s.empty() || s.size() > max_digits || !all_digits(s)) return std::nullopt;
    auto v = parse_int64(s);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return static_cast<int>(*v);
}

// `month` counts from 0, so 1 is February: 29 days in 2024 and 2000, 28 in 1900. The caller must
// have checked the month, because it indexes the array directly.
int days_in_month(int month, int year) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : DAYS[month];
}

}  // namespace

std::vector<std::string> parse_mdstat(std::string_view text) {
    std::vector<std::string> devices;
    for (auto line : split_lines(text)) {
        // Array lines start in the first column, as in "md0 : active raid1 ...", which yields
        // "/dev/md0". Indented detail lines and the other headings do not match. The prefix also
        // guarantees that split_ws has a first word to return.
        if (!line.starts_with("md")) continue;
        devices.push_back("/dev/" + std::string(split_ws(line).front()));
    }
    return devices;
}

// Reads only the leading digits and does not apply the unit: "512K" gives 512, and "1046528
// (1022.00 MiB ...)" gives 1046528. Text that does not begin with a digit gives null.
Json storage::detail::parse_size_with_units(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    return n == 0 ? Json(nullptr) : digits_or_null(text.substr(0, n));
}

// Accepts one form, such as "Tue Mar 5 14:03:09 2024", and reads it as local time. Anything else
// gives null instead of an exception, so an odd date costs only the epoch value.
Json storage::detail::parse_timestamp(std::string_view text) {
    auto fields = split_ws(text);
    if (fields.size() != 5 || !is_weekday(fields[0])) return nullptr;
    int month = month_index(fields[1]);
    if (month < 0 || fields[4].size() != 4) return nullptr;
    auto year = small_number(fields[4], 4, 1, 9999);
    auto day = small_number(fields[2], 2, 1, 31);
    std::string_view clock = fields[3];
    auto c1 = clock.find(':'), c2 = clock.rfind(':');
    // Equal positions mean a single colon, hence no seconds. With more than two colons the minute
    // slice contains one and fails the digit check.
    if (!year || !day || c1 == std::string_view::npos || c1 == c2) return nullptr;
    auto hour = small_number(clock.substr(0, c1), 2, 0, 23);
    auto minute = small_number(clock.substr(c1 + 1, c2 - c1 - 1), 2, 0, 59);
    auto second = small_number(clock.substr(c2 + 1), 2, 0, 61);
    // Checked here because mktime would not refuse an impossible date: it would roll 31 April over
    // to 1 May.
    if (!hour || !minute || !second || *day > days_in_month(month, *year)) return nullptr;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // Lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime returns -1 on failure, but -1 is also the second before the epoch. It is accepted
    // only when the date is 31 December 1969.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) return nullptr;
    return static_cast<std::int64_t>(t);
}

// Turns a row like "0 8 1 0 active sync /dev/sda1" into number 0, major 8, minor 1, raid_device 0,
// state ["active", "sync"] and device "/dev/sda1". Rows that do not fit are skipped, not reported
// as errors.
Json storage::detail::parse_device_table(const std::vector<std::string>& lines) {
    Json entries = Json::array();
    for (const auto& raw : lines) {
        std::string_view line = trim_view(raw);
        // The caller passes the header line along with the rows, so it is dropped here.
        if (line.empty() || line.find("Number") != std::string_view::npos ||
            line.find("Major") != std::string_view::npos)
            continue;
        if (!std::isdigit(static_cast<unsigned char>(line.front()))) continue;
        auto fields = split_ws(line);
        if (fields.size() < 4) continue;
        Json entry = Json::object();
        entry["number"] = digits_or_null(fields[0]);
        entry["major"] = digits_or_null(fields[1]);
        entry["minor"] = digits_or_null(fields[2]);
        entry["raid_device"] = digits_or_null(fields[3]);
        entry["state"] = Json::array();
        entry["device"] = nullptr;
        if (fields.size() >= 5) {
            // Stops one short of the end, since the last field is stored as the device.
            for (std::size_t i = 4; i + 1 < fields.size(); ++i) entry["state"].push_back(std::string(fields[i]));
            entry["device"] = std::string(fields.back());
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Json parse_raid_detail(std::string_view output, const std::string& device) {
    Json record = initial_record(device);
    bool in_table = false;
    std::vector<std::string> table;
    for (auto raw : split_lines(output)) {
        std::string_view line = trim_view(raw);
        // There is no way back out of the table: after the header, lines are collected as rows
        // even if they contain " : ". Field lines therefore count only when they come before it.
        if (line.find(TABLE_HEADER) != std::string_view::npos) {
            in_table = true;
            table.emplace_back(line);
        } else if (in_table) {
            // The separator includes its spaces and the first one wins, so colons inside a time or
            // a name do not split the value. The opening "/dev/md0:" line has no such separator
            // and is ignored.
            table.emplace_back(line);
        } else if (auto sep = line.find(" : "); sep != std::string_view::npos) {
            apply_field(record, normalise_key(line.substr(0, sep)), trim_view(line.substr(sep + 3)));
        }
    }
    if (!table.empty()) record["component_devices"] = storage::detail::parse_device_table(table);
    return record;
}

// Runs through sudo like the real queries, so it fails both when mdadm is missing and when sudo
// refuses it.
bool RaidStorage::mdadm_available() const {
    return tool_available(sudo_command({"mdadm", "--version"}), storage::tool_check_options(settings_),
                          "mdadm availability check timed out");
}

Json RaidStorage::get_mdadm_version() const {
    try {
        // mdadm prints its version on standard error.
        auto out = run_tool(sudo_command({"mdadm", "--version"}), storage::tool_run_options(settings_, true, true)).out;
        return first_line(utf8_replace_invalid(out));
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching mdadm version: {}", e.what()), LogLevel::error);
        return nullptr;
    }
}

std::vector<std::string> RaidStorage::list_raid_devices() const {
    std::string error;
    auto text = read_regular_file(mdstat_path_, storage::MAX_TOOL_OUTPUT, nullptr, &error);
    if (!text) {
        log(fmt::format("Error reading /proc/mdstat: {}", error), LogLevel::error);
        return {};
    }
    auto devices = parse_mdstat(utf8_replace_invalid(*text));
    // Each listed array costs one mdadm run, so the cap bounds the time a collection can take.
    if (devices.size() > storage::MAX_DEVICES) {
        log(fmt::format("/proc/mdstat lists {} arrays; reading the first {}", devices.size(), storage::MAX_DEVICES),
            LogLevel::warn);
        devices.resize(storage::MAX_DEVICES);
    }
    return devices;
}

// The parsing sits inside the try as well, because required_int throws on a malformed number. Both
// kinds of failure end as null.
Json RaidStorage::get_raid_info(const std::string& device) const {
    try {
        auto out = run_tool(sudo_command({"mdadm", "--detail", device}), storage::tool_run_options(settings_, true)).out;
        return parse_raid_detail(utf8_replace_invalid(out), device);
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching RAID info for device {}: {}", device, e.what()), LogLevel::error);
        return nullptr;
    }
}

Json RaidStorage::collect() {
    // Taken before the tools run, so the age of the cached result counts from the start of the
    // collection.
    const double now = clock_.wall();
    if (cache_.fresh(now, storage::RAID_CACHE_SECONDS)) return cache_.data;
    Json result = Json::array();
    if (!mdadm_available()) {
        log("mdadm unavailable (not installed or no sudo permissions)", LogLevel::debug);
    } else {
        // Read once and copied into each record. A null version does not stop the arrays from
        // being reported.
        Json version = get_mdadm_version();
        auto devices = list_raid_devices();
        if (devices.empty()) log("No RAID devices found", LogLevel::error);
        for (const auto& device : devices) {
            Json record = get_raid_info(device);
            if (record.is_null()) continue;
            record["mdadm_version"] = version;
            result.push_back(std::move(record));
        }
    }
    // Empty results are stored too, so a host without mdadm is not probed again until the entry
    // goes stale.
    cache_.store(now, result);
    return result;
}

Json raid_storage_health() {
    // Static so that the cache survives between calls; a new object each time would run the tools
    // on every collection.
    static RaidStorage storage;
    return storage.collect();
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::storage {
namespace {
// Probes with the same command as mdadm_available, so the gate and the collector test the same
// permission.
constexpr Capability RAID_STORAGE{
    .name = "raid_storage",
    .rank = 140,
    .section = BannerSection::storage,
    .hint = "requires sudo mdadm",
    .posix = CapabilityCheck::sudo_tool("mdadm", "--version"),
    .windows = CapabilityCheck::absent(),
    .package = "mdadm",
};
constexpr Capability ZFS{
    .name = "zfs",
    .rank = 160,
    .section = BannerSection::storage,
    .hint = "requires zfs permissions",
    .posix = CapabilityCheck::zfs("zpool", "list -H"),
    .windows = CapabilityCheck::absent(),
    .package = "zfsutils-linux",
};
}  // namespace

// Also reports whether ZFS pools can be listed; no collector reads them yet.
const CollectorDescriptor RAID_STORAGE_COLLECTOR{
    .config_key = "raid_storage_health",
    .rows = {{"raid_storage_health", "raid_storage_health", call<raid_storage_health>}},
    .gate = &RAID_STORAGE,
    .reports = {&ZFS},
    .tools = {{"mdadm", "^--detail /dev/md(_d)?[0-9]+$", true, "--detail /dev/mdN"}},
    .systems = Systems::posix,
};
}  // namespace qv::storage
