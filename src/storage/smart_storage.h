#pragma once
// Whole-disk storage devices found through smartctl: what each drive says
// about itself (identification, cached 600 s) and how healthy it is (SMART
// attributes, NVMe SMART log, share of rated SSD life used; cached 60 s).
#include "core/collector.h"
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "storage/storage_tools.h"

namespace qv {

namespace storage {

inline constexpr double SMART_IDENTIFICATION_CACHE_SECONDS = 600.0;
inline constexpr double SMART_HEALTH_CACHE_SECONDS = 60.0;

// smartctl label -> record key (identification and health records).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> STORAGE_IDENTIFICATION_ATTRIBUTES = {{
    {"Model Number", "model_family"},
    {"Model Family", "model_family"},
    {"Device Model", "device_model"},
    {"Serial Number", "serial_number"},
    {"Firmware Version", "firmware_version"},
    {"User Capacity", "total_capacity"},
    {"Total NVM Capacity", "total_capacity"},
    {"Sector Size", "sector_size"},
    {"Rotation Rate", "rotation_rate"},
}};

// ATA attribute id -> record key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 63> SMART_ATTRIBUTE_NAMES = {{
    {"1", "raw_read_error_rate"},
    {"2", "throughput_performance"},
    {"3", "spin_up_time"},
    {"4", "start_stop_count"},
    {"5", "reallocated_sector_ct"},
    {"6", "seek_error_rate"},
    {"7", "seek_time_performance"},
    {"8", "power_on_hours"},
    {"9", "spin_retry_count"},
    {"10", "calibration_retry_count"},
    {"11", "recalibration_retries"},
    {"12", "power_cycle_count"},
    {"13", "soft_read_error_rate"},
    {"177", "wear_leveling_count"},
    {"183", "runtime_bad_block"},
    {"184", "end_to_end_error"},
    {"187", "reported_uncorrectable_errors"},
    {"188", "command_timeout"},
    {"189", "high_fly_writes"},
    {"190", "airflow_temperature_celsius"},
    {"191", "g_sense_error_rate"},
    {"192", "power_off_retract_count"},
    {"193", "load_cycle_count"},
    {"194", "temperature_celsius"},
    {"195", "hardware_ecc_recovered"},
    {"196", "reallocated_event_count"},
    {"197", "current_pending_sector"},
    {"198", "offline_uncorrectable"},
    {"199", "udma_crc_error_count"},
    {"200", "multi_zone_error_rate"},
    {"201", "soft_read_error_rate"},
    {"202", "data_address_mark_errors"},
    {"203", "run_out_cancel"},
    {"204", "soft_ecc_correction"},
    {"205", "thermal_asperity_rate"},
    {"206", "flying_height"},
    {"207", "spin_high_current"},
    {"208", "spin_buzz"},
    {"209", "offline_seek_performance"},
    {"211", "vibration_during_write"},
    {"212", "shock_during_write"},
    {"220", "disk_shift"},
    {"221", "g_sense_error_rate"},
    {"222", "loaded_hours"},
    {"223", "load_retry_count"},
    {"224", "load_friction"},
    {"225", "load_cycle_count"},
    {"226", "load_in_time"},
    {"227", "torque_amplification_count"},
    {"228", "power_off_retract_cycle"},
    {"230", "gmr_head_amplitude"},
    {"231", "life_left"},
    {"232", "endurance_remaining"},
    {"233", "media_wearout_indicator"},
    {"234", "average_erase_count"},
    {"235", "good_block_count"},
    {"240", "head_flying_hours"},
    {"241", "total_lbas_written"},
    {"242", "total_lbas_read"},
    {"250", "read_error_retry_rate"},
    {"251", "minimum_spares_remaining"},
    {"252", "newly_added_bad_flash_block"},
    {"254", "free_fall_protection"},
}};

// Attributes whose normalised value is kept too, as "<name>_pct".
inline constexpr std::array<std::string_view, 5> SMART_LIFE_ATTRIBUTES = {"177", "202", "231", "232", "233"};

// nvme-cli SMART log: label and JSON key, in the order they are taken.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 16> NVME_ATTRIBUTE_NAMES = {{
    {"Temperature", "temperature"},
    {"Available Spare", "avail_spare"},
    {"Available Spare Threshold", "spare_thresh"},
    {"Percentage Used", "percent_used"},
    {"Data Units Read", "data_units_read"},
    {"Data Units Written", "data_units_written"},
    {"Host Read Commands", "host_read_commands"},
    {"Host Write Commands", "host_write_commands"},
    {"Controller Busy Time", "controller_busy_time"},
    {"Power Cycles", "power_cycles"},
    {"Power On Hours", "power_on_hours"},
    {"Unsafe Shutdowns", "unsafe_shutdowns"},
    {"Media Errors", "media_errors"},
    {"Error Information Log Entries", "num_err_log_entries"},
    {"Warning Composite Temperature Time", "warning_temp_time"},
    {"Critical Composite Temperature Time", "critical_comp_time"},
}};

struct VendorLifeAttribute {
    std::string_view field;    // "model_family" or "device_model"
    std::string_view pattern;  // matched without regard to letter case
    std::string_view attribute;
};

// The life attribute each SSD maker reports, first match wins.
inline constexpr std::array<VendorLifeAttribute, 42> VENDOR_LIFE_ATTRIBUTE_MAP = {{
    {"model_family", "Samsung", "177"},         {"device_model", "Samsung", "177"},
    {"model_family", "Intel", "233"},           {"device_model", "Intel", "233"},
    {"model_family", "Crucial", "202"},         {"device_model", "Crucial", "202"},
    {"model_family", "Micron", "202"},          {"device_model", "Micron", "202"},
    {"model_family", "SanDisk", "232"},         {"device_model", "SanDisk", "232"},
    {"model_family", "Western Digital", "231"}, {"device_model", "WD", "231"},
    {"device_model", "WDC", "231"},             {"model_family", "Kingston", "231"},
    {"device_model", "Kingston", "231"},        {"model_family", "Toshiba", "233"},
    {"device_model", "Toshiba", "233"},         {"model_family", "KIOXIA", "233"},
    {"device_model", "KIOXIA", "233"},          {"model_family", "SK hynix", "231"},
    {"device_model", "SK hynix", "231"},        {"device_model", "HFS", "231"},
    {"model_family", "ADATA", "231"},           {"device_model", "ADATA", "231"},
    {"model_family", "Transcend", "177"},       {"device_model", "Transcend", "177"},
    {"model_family", "PNY", "231"},             {"device_model", "PNY", "231"},
    {"model_family", "Seagate", "231"},         {"device_model", "Seagate", "231"},
    {"model_family", "Corsair", "231"},         {"device_model", "Corsair", "231"},
    {"model_family", "Plextor", "177"},         {"device_model", "Plextor", "177"},
    {"model_family", "OCZ", "233"},             {"device_model", "OCZ", "233"},
    {"model_family", "LITE-ON", "177"},         {"device_model", "LITE-ON", "177"},
    {"model_family", "Team", "231"},            {"device_model", "Team", "231"},
    {"model_family", "Patriot", "231"},         {"device_model", "Patriot", "231"},
}};

// Life attributes tried in this order when the maker's is not reported.
inline constexpr std::array<std::string_view, 5> LIFE_ATTRIBUTE_FALLBACK_ORDER = {"231", "232", "233", "177", "202"};

}  // namespace storage

// Whether a device path names a partition (/dev/nvme0n1p1, /dev/sda1).
bool is_partition(std::string_view device);

// Device paths of a `smartctl --scan` output, partitions left out.
std::vector<std::string> parse_scan(std::string_view output);

// The identification record of `smartctl -i` output for `device` (without the
// two version keys).
Json parse_identification(std::string_view output, const std::string& device);

// The health record of `smartctl -A -H` output for `device`, before the
// nvme-cli fields and `percentage_used` are added. `nvme_section` tells
// whether the last section marker seen was the NVMe one.
Json parse_health(std::string_view output, const std::string& device, bool* nvme_section = nullptr);

// The nvme-cli fields of `nvme smart-log -o json` output. Throws on output
// that is not a JSON object or a temperature that is not a number.
Json parse_nvme_smart_log(std::string_view output);

// Digits (and, for base 16, hex letters) and minus signs of `value` read as an
// integer; null when nothing is left, the sign is misplaced or it overflows.
Json safe_int_conversion(std::string_view value, int base = 10);

// The maker's life attribute id, or nullopt; either text may be missing.
std::optional<std::string> get_life_attribute_for_drive(const std::optional<std::string>& model_family,
                                                        const std::optional<std::string>& device_model);

// The share of rated life used, or null.
Json calculate_percentage_used(const Json& record, const std::optional<std::string>& model_family,
                               const std::optional<std::string>& device_model);

// Both collectors behind `smart_storage_health`, with their caches.
class SmartStorage {
public:
    explicit SmartStorage(storage::ToolSettings settings = {}, const Clock& clock = system_clock())
        : settings_(std::move(settings)), clock_(clock) {}

    bool smartctl_available() const;
    bool nvme_cli_available() const;
    Json get_smartctl_version() const;
    Json get_nvme_cli_version() const;
    std::vector<std::string> list_storage_devices() const;
    Json get_storage_identification(const std::string& device) const;
    Json get_storage_info(const std::string& device) const;
    Json get_nvme_enhanced_info(const std::string& device) const;

    // The collectors (never fail).
    Json identification();
    Json health();

private:
    ToolRunOptions run_options(bool check) const { return storage::tool_run_options(settings_, check); }

    storage::ToolSettings settings_;
    const Clock& clock_;
    storage::ResultCache identification_cache_;
    storage::ResultCache health_cache_;
};

// The process's collectors.
Json smart_storage_identification();
Json smart_storage_health();

namespace storage {
extern const CollectorDescriptor SMART_STORAGE_COLLECTOR;
}  // namespace storage

}  // namespace qv
