// Fan sensors of Linux: the hwmon class.
#include "host/fans.h"
#include "host/linux/sensors.h"
#include "platform/linux/procfs.h"

#include <map>
#include <optional>
#include <vector>

#include <cstring>

#include "core/debug.h"
#include "core/fs.h"

namespace qv {

// Builds an object that maps each hwmon device name to an array of [label, rpm] pairs. Sensor
// stems lead to the input, name and label files beside them, and a fan whose input or device name
// cannot be read is left out without failing the rest.
Json read_fans(const std::string& sys_root) {
    Json groups = Json::object();
    const auto devices = procfs::hwmon_devices(sys_root);
    std::vector<std::string> stems = procfs::hwmon_sensor_stems(devices, "fan", false);
    if (stems.empty()) stems = procfs::hwmon_sensor_stems(devices, "fan", true);

    std::map<std::string, std::optional<std::string>> names;  // device directory -> group name
    for (const auto& stem : stems) {
        const std::string input = stem + "_input";
        int err = 0;
        auto text = qv::read_file(input, &err);
        if (!text) {
            log("fans: cannot read " + input + ": " + std::strerror(err), LogLevel::debug);
            continue;
        }
        auto rpm = procfs::parse_int64(trim_view(*text));
        if (!rpm) {
            log("fans: " + input + " does not hold a number", LogLevel::debug);
            continue;
        }
        // For a stem ending in "hwmon0/fan1" this leaves the path up to "hwmon0", where the name
        // file lies.
        const std::string dir = stem.substr(0, stem.rfind('/'));
        auto name_it = names.find(dir);
        if (name_it == names.end()) {
            auto name = procfs::read_text_or_none(dir + "/name");
            if (name) name = std::string(trim_view(*name));
            else log("fans: cannot read " + dir + "/name", LogLevel::debug);
            // A failed read is stored as an empty optional too, so the name file is tried once per
            // directory and its other fans are skipped without another log line.
            name_it = names.emplace(dir, std::move(name)).first;
        }
        if (!name_it->second) continue;
        auto label = procfs::read_text_or_none(stem + "_label");
        Json reading = Json::array({label ? std::string(trim_view(*label)) : std::string(), *rpm});
        auto group = groups.find(*name_it->second);
        // Devices with the same name share one group.
        if (group == groups.end()) groups[*name_it->second] = Json::array({std::move(reading)});
        else group->push_back(std::move(reading));
    }
    return groups;
}

Json fans() {
    return read_fans(procfs::SYS_ROOT);
}

}  // namespace qv
