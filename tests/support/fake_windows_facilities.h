#pragma once
// Windows facilities scripted by the test, to play a Windows host on any
// system: every answer is a public member.
#include <map>
#include <optional>
#include <string>

#include "platform/windows_facilities.h"

namespace qv::test {

class FakeWindowsFacilities : public platform::WindowsFacilities {
public:
    using SensorQuery = platform::SensorQuery;

    std::map<std::string, SensorQuery> sensors{
        {"temperatures", {SensorQuery::Status::ok, "", 1}},
        {"fans", {SensorQuery::Status::ok, "", 1}},
    };
    std::optional<std::string> sensor_exception;  // thrown by query_sensors when set
    bool wmi_present = true;
    std::string wmi_error;
    bool registry_present = true;
    std::string registry_error;
    std::map<std::string, std::string> unreadable_keys;  // subkey -> error message
    mutable int sensor_calls = 0;

    SensorQuery query_sensors(const std::string& kind) const override;
    bool wmi_client_available(std::string& error) const override;
    bool registry_available(std::string& error) const override;
    bool open_local_machine_key(const std::string& subkey, std::string& error) const override;
};

}  // namespace qv::test
