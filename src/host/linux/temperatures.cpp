// Temperature sensors of Linux: the hwmon class, thermal zones.
#include "host/temperatures.h"
#include "host/linux/sensors.h"
#include "platform/linux/procfs.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace qv {
namespace {

// Millidegrees in a sysfs file -> degrees; nullopt when unreadable or not a
// number.
std::optional<double> read_millidegrees(const std::string& path) {
    // A file that cannot be read and text that is not a number both end as nullopt, so callers
    // need only one check.
    auto text = procfs::read_text_or_none(path);
    if (!text) return std::nullopt;
    // Sysfs ends a value with a newline, hence the trim before parsing; "45000\n" comes out as
    // 45.0.
    auto v = procfs::parse_double(trim_view(*text));
    if (!v) return std::nullopt;
    return *v / 1000.0;
}

// Writing null for a missing limit keeps the reading at four elements, so high and critical stay
// at their positions.
Json threshold(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// For ".../hwmon0/temp1" this gives ".../hwmon0"; a path without a slash comes back whole, since
// substr then runs to npos.
std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Devices that share a name end up in one group, their readings in the order they were added.
// `groups` must already be a JSON object.
void add_reading(Json& groups, const std::string& group, Json reading) {
    auto it = groups.find(group);
    if (it == groups.end()) {
        groups[group] = Json::array({std::move(reading)});
    } else {
        it->push_back(std::move(reading));
    }
}

// Thermal zones, for systems whose hwmon devices report no temperature.
void read_thermal_zones(const std::string& sys_root, Json& groups) {
    const std::string class_dir = sys_root + "/class/thermal";
    for (const auto& zone : procfs::list_dir(class_dir)) {
        // Other entries of the class directory, such as cooling devices, are passed over; a name
        // shorter than the prefix compares unequal too.
        if (zone.compare(0, 12, "thermal_zone") != 0) continue;
        const std::string base = class_dir + "/" + zone;
        auto current = read_millidegrees(base + "/temp");
        if (!current) continue;
        auto type = procfs::read_text_or_none(base + "/type");
        if (!type) continue;

        // Trip points come as trip_point_N_type / trip_point_N_temp; of
        // several of one type the one with the highest name wins.
        std::set<std::string> trip_points;
        for (const auto& file : procfs::list_dir(base)) {
            if (file.compare(0, 10, "trip_point") != 0) continue;
            auto first = file.find('_');
            auto second = first == std::string::npos ? first : file.find('_', first + 1);
            auto third = second == std::string::npos ? second : file.find('_', second + 1);
            // Cutting before the third underscore turns both "trip_point_0_type" and
            // "trip_point_0_temp" into "trip_point_0", which the set holds once. The set orders by
            // text, so trip_point_10 comes before trip_point_2.
            trip_points.insert(file.substr(0, third));
        }
        std::optional<double> high, critical;
        for (const auto& trip : trip_points) {
            auto kind = procfs::read_text_or_none(base + "/" + trip + "_type");
            if (!kind) continue;
            auto k = trim_view(*kind);
            // A later match overwrites an earlier one, so the set's order decides which trip point
            // counts. Types other than critical and high are ignored.
            if (k == "critical") critical = read_millidegrees(base + "/" + trip + "_temp");
            else if (k == "high") high = read_millidegrees(base + "/" + trip + "_temp");
        }
        add_reading(groups, std::string(trim_view(*type)),
                    Json::array({"", *current, threshold(high), threshold(critical)}));
    }
}

}  // namespace

Json read_temperatures(const std::string& sys_root) {
    Json groups = Json::object();
    const auto devices = procfs::hwmon_devices(sys_root);
    std::vector<std::string> stems = procfs::hwmon_sensor_stems(devices, "temp", false);
    auto in_device = procfs::hwmon_sensor_stems(devices, "temp", true);
    stems.insert(stems.end(), in_device.begin(), in_device.end());
    // std::unique drops only neighbouring duplicates, so the two lists must be sorted together
    // first. The sort also fixes the order of readings within a group, by text: temp10 before
    // temp2.
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());

    // Group names per device directory, read once per call (nullopt: unreadable).
    std::map<std::string, std::optional<std::string>> names;
    for (const auto& stem : stems) {
        auto current = read_millidegrees(stem + "_input");
        if (!current) continue;
        const std::string dir = dir_of(stem);
        auto name_it = names.find(dir);
        if (name_it == names.end()) {
            auto text = procfs::read_text_or_none(dir + "/name");
            if (text) text = std::string(trim_view(*text));
            // An unreadable name is stored as nullopt as well, so the other sensors of that
            // directory do not try the file again.
            name_it = names.emplace(dir, std::move(text)).first;
        }
        if (!name_it->second) continue;
        auto high = read_millidegrees(stem + "_max");
        auto critical = read_millidegrees(stem + "_crit");
        auto label = procfs::read_text_or_none(stem + "_label");
        add_reading(groups, *name_it->second,
                    Json::array({label ? std::string(trim_view(*label)) : std::string(), *current,
                                 threshold(high), threshold(critical)}));
    }
    // The fallback depends on sensors being listed, not on readings being made: with stems present
    // but all of them skipped, the result stays an empty object.
    if (stems.empty()) read_thermal_zones(sys_root, groups);
    return groups;
}

Json temperatures() {
    return read_temperatures(procfs::SYS_ROOT);
}

}  // namespace qv
