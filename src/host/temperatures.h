#pragma once
// Temperature sensors of the host.
#include "core/collector.h"

#include "core/json.h"

namespace qv {

// Collector (sample key `temperatures`): sensor group name -> array of
// [label, current, high, critical] readings in degrees Celsius, a threshold
// being null when the sensor has none. An empty object where the system
// offers no temperature sensors.
Json temperatures();

namespace host {
extern const CollectorDescriptor TEMPERATURES_COLLECTOR;
}  // namespace host

}  // namespace qv
