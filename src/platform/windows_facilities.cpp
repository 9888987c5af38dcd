/*
 * Turns counter values that were already read into the result of a temperatures query, with no
 * Windows call of its own. A status other than ok goes back with its message and no readings.
 */
#include "platform/windows_facilities.h"

#include <cmath>

namespace qv::platform {

SensorQuery thermal_zone_temperatures(const CounterInstances& zones) {
    switch (zones.status) {
        case CounterInstances::Status::no_counter:
            return {SensorQuery::Status::unsupported, "no thermal zone counter: " + zones.error, 0};
        case CounterInstances::Status::failed:
            return {SensorQuery::Status::failed, zones.error, 0};
        case CounterInstances::Status::ok:
            break;
    }
    std::vector<TemperatureReading> readings;
    // The _Total instance sums up the counter and is not a zone.
    for (const auto& [zone, kelvin] : zones.values) {
        // A zone that reports no temperature gives 0 K.
        if (zone == "_Total" || !std::isfinite(kelvin) || kelvin <= 0) continue;
        // For example 301.456 K is 28.306 degrees; times 100 that rounds to 2831, giving 28.31.
        readings.push_back({zone, std::round((kelvin - 273.15) * 100) / 100});
    }
    SensorQuery out{SensorQuery::Status::ok, "", 0};
    if (!readings.empty()) out.temperatures.emplace_back(THERMAL_ZONE_GROUP, std::move(readings));
    out.groups = out.temperatures.size();
    return out;
}

}  // namespace qv::platform
