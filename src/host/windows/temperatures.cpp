// Windows: the ACPI thermal zones' temperatures, read through the platform's
// sensor query (platform/windows_facilities.h). Thermal zones state no
// thresholds: those of each reading are null.
#include <stdexcept>

#include "host/temperatures.h"
#include "platform/windows_facilities.h"

namespace qv {

Json temperatures() {
    const platform::SensorQuery query = platform::windows_facilities().query_sensors("temperatures");
    const std::string name = platform::WindowsFacilities::sensor_query_name("temperatures");
    switch (query.status) {
        case platform::SensorQuery::Status::unsupported:
            return Json::object();  // the system offers no temperature query
        case platform::SensorQuery::Status::failed:
            throw std::runtime_error(name + " call failed: " + query.error);
        case platform::SensorQuery::Status::ok:
            break;
    }
    Json groups = Json::object();
    for (const auto& [group, readings] : query.temperatures) {
        Json list = Json::array();
        for (const platform::TemperatureReading& r : readings)
            list.push_back(Json::array({r.label, r.celsius, nullptr, nullptr}));
        groups[group] = std::move(list);
    }
    return groups;
}

}  // namespace qv
