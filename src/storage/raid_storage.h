#pragma once
// Linux software RAID: the md arrays of /proc/mdstat, each described by
// mdadm's detail report in a fixed record (cached 60 s).
#include "core/collector.h"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "storage/storage_tools.h"

namespace qv {

namespace storage {
inline constexpr double RAID_CACHE_SECONDS = 60.0;
inline constexpr const char* MDSTAT_PATH = "/proc/mdstat";
}  // namespace storage

// The array device paths named in /proc/mdstat text, in file order.
std::vector<std::string> parse_mdstat(std::string_view text);

// The record of `mdadm --detail` output for `device` (without
// `mdadm_version`). Throws when a value that must be an integer is not one.
Json parse_raid_detail(std::string_view output, const std::string& device);

namespace storage::detail {
// The run of decimal digits at the start of the text; null when none.
Json parse_size_with_units(std::string_view text);

// mdadm's "Tue Jan  9 14:22:31 2024" as local time, in whole seconds since
// the epoch; null for empty text or text of another layout.
Json parse_timestamp(std::string_view text);

// The member entries of mdadm's device table lines.
Json parse_device_table(const std::vector<std::string>& lines);
}  // namespace storage::detail

class RaidStorage {
public:
    explicit RaidStorage(storage::ToolSettings settings = {}, const Clock& clock = system_clock(),
                         std::string mdstat_path = storage::MDSTAT_PATH)
        : settings_(std::move(settings)), clock_(clock), mdstat_path_(std::move(mdstat_path)) {}

    bool mdadm_available() const;
    Json get_mdadm_version() const;
    std::vector<std::string> list_raid_devices() const;
    Json get_raid_info(const std::string& device) const;

    // The collector (never fails).
    Json collect();

private:
    storage::ToolSettings settings_;
    const Clock& clock_;
    std::string mdstat_path_;
    storage::ResultCache cache_;
};

// The process's collector.
Json raid_storage_health();

namespace storage {
extern const CollectorDescriptor RAID_STORAGE_COLLECTOR;
}  // namespace storage

}  // namespace qv
