#include "storage/smart_storage.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv {
namespace {

using namespace storage;


constexpr const char* SMARTCTL_UNAVAILABLE = "smartctl unavailable (not installed or no sudo permissions)";
constexpr std::string_view NVME_SECTION_MARKER = "=== START OF SMART DATA SECTION ===";
constexpr std::string_view ATA_SECTION_MARKER = "=== START OF READ SMART DATA SECTION ===";
constexpr std::string_view OVERALL_HEALTH_LABEL = "SMART overall-health self-assessment test result";
constexpr std::string_view CRITICAL_WARNING_LABEL = "Critical Warning";

template <class Table>
const std::string_view* lookup(const Table& table, std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

bool is_life_attribute(std::string_view id) {
    return std::find(SMART_LIFE_ATTRIBUTES.begin(), SMART_LIFE_ATTRIBUTES.end(), id) != SMART_LIFE_ATTRIBUTES.end();
}

std::string attribute_key(std::string_view id) {
    if (const auto* name = lookup(SMART_ATTRIBUTE_NAMES, id)) return std::string(*name);
    return "smart_attr_" + std::string(id);
}

// Splits "key: value" at the first colon, both trimmed.
std::pair<std::string_view, std::string_view> split_label(std::string_view line, std::size_t colon) {
    return {trim_view(line.substr(0, colon)), trim_view(line.substr(colon + 1))};
}

// A tool's output as text for a record: invalid UTF-8 cannot be serialised.
std::string as_text(std::string out) { return is_valid_utf8(out) ? out : utf8_replace_invalid(out); }

std::optional<std::string> text_member(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// 100 minus the normalised value under `<name>_pct`, clamped to 0..100;
// nullopt when the record holds no such value.
std::optional<std::int64_t> life_used(const Json& record, std::string_view id) {
    auto it = record.find(attribute_key(id) + "_pct");
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    std::int64_t value = it->get<std::int64_t>();
    if (value >= 100) return 0;
    if (value <= 0) return 100;
    return 100 - value;
}

}  // namespace

bool is_partition(std::string_view device) {
    if (device.starts_with("/dev/nvme")) return device.find('p') != std::string_view::npos;
    if (device.starts_with("/dev/sd"))
        return !device.empty() && std::isdigit(static_cast<unsigned char>(device.back()));
    return false;
}

std::vector<std::string> parse_scan(std::string_view output) {
    std::vector<std::string> devices;
    for (auto line : split_lines(output)) {
        std::string_view device = line.substr(0, line.find(' '));
        if (device.empty() || is_partition(device)) continue;
        devices.emplace_back(device);
    }
    return devices;
}

Json parse_identification(std::string_view output, const std::string& device) {
    Json record = Json::object();
    record["device"] = storage::device_name(device);
    for (auto line : split_lines(output)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto [label, value] = split_label(line, colon);
        if (const auto* key = lookup(STORAGE_IDENTIFICATION_ATTRIBUTES, label)) record[std::string(*key)] = value;
    }
    return record;
}

Json parse_health(std::string_view output, const std::string& device, bool* nvme_section) {
    enum class Section { none, nvme, ata };
    Section section = Section::none;
    bool section_found = false;
    Json record = Json::object();
    record["device"] = storage::device_name(device);
    for (auto line : split_lines(output)) {
        if (line.find(NVME_SECTION_MARKER) != std::string_view::npos) {
            section_found = true;
            section = Section::nvme;
            record["device_type"] = "nvme";
            continue;
        }
        if (line.find(ATA_SECTION_MARKER) != std::string_view::npos) {
            section_found = true;
            section = Section::ata;
            record["device_type"] = "ata";
            continue;
        }
        if (!section_found) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (section != Section::ata || line.find("ID#") != std::string_view::npos || trim_view(line).empty())
                continue;
            auto fields = split_ws(line);
            if (fields.size() < 10) continue;
            std::string key = attribute_key(fields[0]);
            record[key] = safe_int_conversion(fields[9]);
            if (is_life_attribute(fields[0])) record[key + "_pct"] = safe_int_conversion(fields[3]);
            continue;
        }
        auto [label, value] = split_label(line, colon);
        if (const auto* key = lookup(STORAGE_IDENTIFICATION_ATTRIBUTES, label)) record[std::string(*key)] = value;
        else if (label == OVERALL_HEALTH_LABEL) record["smart_overall_health"] = value;
        else if (label == CRITICAL_WARNING_LABEL) record["critical_warning"] = safe_int_conversion(value, 16);
    }
    if (nvme_section) *nvme_section = section == Section::nvme;
    return record;
}

Json parse_nvme_smart_log(std::string_view output) {
    Json log = parse_json(output);
    if (!log.is_object()) throw std::runtime_error(std::string("expected a JSON object, got ") + log.type_name());
    Json fields = Json::object();
    for (const auto& [label, key] : NVME_ATTRIBUTE_NAMES) {
        auto it = log.find(std::string(key));
        if (it == log.end()) continue;
        if (key == "temperature") {
            if (!it->is_number()) throw std::runtime_error("temperature is not a number: " + it->dump());
            fields["temperature_celsius"] = round1(it->get<double>() - 273.15);
        } else {
            fields[std::string(key)] = *it;
        }
    }
    return fields;
}

Json safe_int_conversion(std::string_view value, int base) {
    if (value.empty()) return nullptr;
    std::string kept;
    for (char c : value) {
        bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
        bool hex = base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (digit || hex || c == '-') kept += c;
    }
    std::string_view text = kept;
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    if (text.empty() || text.find('-') != std::string_view::npos) return nullptr;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return nullptr;
    if (!negative) {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return nullptr;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return nullptr;
    return static_cast<std::int64_t>(0 - magnitude);
}

std::optional<std::string> get_life_attribute_for_drive(const std::optional<std::string>& model_family,
                                                        const std::optional<std::string>& device_model) {
    const std::string family = model_family ? lower(*model_family) : std::string();
    const std::string model = device_model ? lower(*device_model) : std::string();
    for (const auto& entry : VENDOR_LIFE_ATTRIBUTE_MAP) {
        const std::string& value = entry.field == "model_family" ? family : model;
        if (!value.empty() && value.find(lower(entry.pattern)) != std::string::npos)
            return std::string(entry.attribute);
    }
    return std::nullopt;
}

Json calculate_percentage_used(const Json& record, const std::optional<std::string>& model_family,
                               const std::optional<std::string>& device_model) {
    if (text_member(record, "device_type") == "nvme") {
        auto it = record.find("percent_used");
        return it == record.end() ? Json(nullptr) : *it;
    }
    auto rotation = text_member(record, "rotation_rate");
    if (rotation && !rotation->empty() && rotation->find("Solid State") == std::string::npos) return nullptr;
    if (auto vendor = get_life_attribute_for_drive(model_family, device_model))
        if (auto used = life_used(record, *vendor)) return *used;
    for (auto id : LIFE_ATTRIBUTE_FALLBACK_ORDER)
        if (auto used = life_used(record, id)) return *used;
    return nullptr;
}

bool SmartStorage::smartctl_available() const {
    return tool_available(sudo_command({"smartctl", "--version"}), storage::tool_check_options(settings_),
                          "smartctl availability check timed out");
}

bool SmartStorage::nvme_cli_available() const {
    return tool_available(sudo_command({"nvme", "version"}), storage::tool_check_options(settings_),
                          "nvme availability check timed out");
}

Json SmartStorage::get_smartctl_version() const {
    try {
        return first_line(as_text(run_tool(sudo_command({"smartctl", "--version"}), run_options(true)).out));
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching smartctl version: {}", e.what()), LogLevel::error);
        return nullptr;
    }
}

Json SmartStorage::get_nvme_cli_version() const {
    try {
        return first_line(as_text(run_tool(sudo_command({"nvme", "version"}), run_options(true)).out));
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching nvme-cli version: {}", e.what()), LogLevel::error);
        return nullptr;
    }
}

std::vector<std::string> SmartStorage::list_storage_devices() const {
    try {
        std::string out = run_tool(sudo_command({"smartctl", "--scan"}), run_options(false)).out;
        if (!is_valid_utf8(out)) throw std::runtime_error("the scan output is not valid UTF-8");
        auto devices = parse_scan(out);
        if (devices.size() > storage::MAX_DEVICES) {
            log(fmt::format("smartctl listed {} devices; reading the first {}", devices.size(), storage::MAX_DEVICES),
                LogLevel::warn);
            devices.resize(storage::MAX_DEVICES);
        }
        return devices;
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching storage devices: {}", e.what()), LogLevel::error);
        return {};
    }
}

Json SmartStorage::get_storage_identification(const std::string& device) const {
    try {
        auto out = run_tool(sudo_command({"smartctl", "-i", device}), run_options(true)).out;
        return parse_identification(as_text(std::move(out)), device);
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching storage identification for device: {}: {}", device, e.what()), LogLevel::error);
        return nullptr;
    }
}

Json SmartStorage::get_nvme_enhanced_info(const std::string& device) const {
    try {
        auto out = run_tool(sudo_command({"nvme", "smart-log", device, "-o", "json"}), run_options(true)).out;
        return parse_nvme_smart_log(as_text(std::move(out)));
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching NVMe enhanced info for device: {}: {}", device, e.what()), LogLevel::error);
        return Json::object();
    }
}

Json SmartStorage::get_storage_info(const std::string& device) const {
    try {
        bool nvme = false;
        auto out = run_tool(sudo_command({"smartctl", "-A", "-H", device}), run_options(false)).out;
        Json record = parse_health(as_text(std::move(out)), device, &nvme);
        if (nvme && nvme_cli_available()) {
            Json enhanced = get_nvme_enhanced_info(device);
            for (auto& [key, value] : enhanced.items()) record[key] = value;
        }
        Json used =
            calculate_percentage_used(record, text_member(record, "model_family"), text_member(record, "device_model"));
        if (!used.is_null()) record["percentage_used"] = std::move(used);
        return record;
    } catch (const std::exception& e) {
        log(fmt::format("Error fetching storage info for device: {}: {}", device, e.what()), LogLevel::error);
        return nullptr;
    }
}

Json SmartStorage::identification() {
    const double now = clock_.wall();
    if (identification_cache_.fresh(now, SMART_IDENTIFICATION_CACHE_SECONDS)) return identification_cache_.data;
    Json smartctl_version = smartctl_available() ? get_smartctl_version() : Json(nullptr);
    Json nvme_cli_version = nvme_cli_available() ? get_nvme_cli_version() : Json(nullptr);
    Json result = Json::array();
    if (smartctl_version.is_null()) {
        log(SMARTCTL_UNAVAILABLE, LogLevel::debug);
    } else if (auto devices = list_storage_devices(); devices.empty()) {
        log("No storage devices found", LogLevel::error);
    } else {
        for (const auto& device : devices) {
            Json record = get_storage_identification(device);
            if (record.is_null()) continue;
            record["smartctl_version"] = smartctl_version;
            record["nvme_cli_version"] = nvme_cli_version;
            result.push_back(std::move(record));
        }
    }
    identification_cache_.store(now, result);
    return result;
}

Json SmartStorage::health() {
    const double now = clock_.wall();
    if (health_cache_.fresh(now, SMART_HEALTH_CACHE_SECONDS)) return health_cache_.data;
    Json result = Json::array();
    if (!smartctl_available()) {
        log(SMARTCTL_UNAVAILABLE, LogLevel::debug);
    } else if (auto devices = list_storage_devices(); devices.empty()) {
        log("No storage devices found", LogLevel::error);
    } else {
        for (const auto& device : devices) {
            Json record = get_storage_info(device);
            if (!record.is_null()) result.push_back(std::move(record));
        }
    }
    health_cache_.store(now, result);
    return result;
}

namespace {
SmartStorage& process_smart_storage() {
    static SmartStorage storage;
    return storage;
}
}  // namespace

Json smart_storage_identification() { return process_smart_storage().identification(); }
Json smart_storage_health() { return process_smart_storage().health(); }

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::storage {
namespace {
constexpr Capability SMART_STORAGE{
    .name = "smart_storage",
    .rank = 130,
    .section = BannerSection::storage,
    .hint = "requires sudo smartctl",
    .posix = CapabilityCheck::sudo_tool("smartctl", "--version"),
    .windows = CapabilityCheck::absent(),
    .package = "smartmontools (nvme-cli for the NVMe SMART log)",
};
}  // namespace

const CollectorDescriptor SMART_STORAGE_COLLECTOR{
    .config_key = "smart_storage_health",
    .rows = {{"smart_storage_identification", "smart_storage_identification", call<smart_storage_identification>},
             {"smart_storage_health", "smart_storage_health", call<smart_storage_health>}},
    .gate = &SMART_STORAGE,
    .tools = {{"smartctl", "--scan", true},
              {"smartctl", "^-i /dev/(sd[a-z]+|hd[a-z]+|vd[a-z]+|xvd[a-z]+|sg[0-9]+|nvme[0-9]+(n[0-9]+)?|bus/[0-9]+|tw[ael][0-9]+|cciss/c[0-9]+d[0-9]+)$", true, "-i DEV"},
              {"smartctl", "^-A -H /dev/(sd[a-z]+|hd[a-z]+|vd[a-z]+|xvd[a-z]+|sg[0-9]+|nvme[0-9]+(n[0-9]+)?|bus/[0-9]+|tw[ael][0-9]+|cciss/c[0-9]+d[0-9]+)$", true, "-A -H DEV"},
              {"nvme", "version", true},
              {"nvme", "^smart-log /dev/nvme[0-9]+(n[0-9]+)? -o json$", true, "smart-log DEV -o json"}},
    .systems = Systems::posix,
};
}  // namespace qv::storage
