#pragma once
// Temperature sensors from the kernel's hwmon class (thermal zones when no
// hwmon device reports a temperature).
#include "core/collector.h"
#include <string>

#include "core/json.h"
#include "platform/procfs.h"

namespace qv {

// Collector (sample key `temperatures`): sensor group name -> array of
// [label, current, high, critical] readings in degrees Celsius, a threshold
// being null when the sensor has none. An empty object where the system
// offers no temperature sensors.
Json temperatures();

// The readings under {sys_root}/class/hwmon (or {sys_root}/class/thermal).
// A sensor whose current value or group name cannot be read or parsed is
// left out; an unreadable or malformed threshold is null, an unreadable
// label empty. Never throws for a sensor's files.
Json read_temperatures(const std::string& sys_root);

namespace host {
extern const CollectorDescriptor TEMPERATURES_COLLECTOR;
}  // namespace host

}  // namespace qv
