/*
 * Answers facility checks from the fixture's members, writing an error text only when the answer
 * is no.
 */
#include "support/fake_windows_facilities.h"

#include <stdexcept>

namespace qv::test {

platform::SensorQuery FakeWindowsFacilities::query_sensors(const std::string& kind) const {
    // Counted before the throw, so a query that ends in an exception is included; a set exception
    // wins over any scripted sensor answer.
    ++sensor_calls;
    if (sensor_exception) throw std::runtime_error(*sensor_exception);
    auto it = sensors.find(kind);
    if (it == sensors.end()) return {SensorQuery::Status::unsupported, "no such query", 0};
    return it->second;
}

bool FakeWindowsFacilities::wmi_client_available(std::string& error) const {
    if (!wmi_present) error = wmi_error;
    return wmi_present;
}

bool FakeWindowsFacilities::registry_available(std::string& error) const {
    if (!registry_present) error = registry_error;
    return registry_present;
}

bool FakeWindowsFacilities::open_local_machine_key(const std::string& subkey, std::string& error) const {
    auto it = unreadable_keys.find(subkey);
    // Keys open unless listed here, whereas an unlisted sensor kind is unsupported.
    if (it == unreadable_keys.end()) return true;
    error = it->second;
    return false;
}

}  // namespace qv::test
