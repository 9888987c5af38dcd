#pragma once
// Fan sensors from the kernel's hwmon class.
#include "core/collector.h"
#include <string>

#include "core/json.h"
#include "platform/procfs.h"

namespace qv {

// Collector (sample key `fans`): sensor group name -> array of
// [label, speed in RPM] readings. An empty object where the system offers no
// fan sensors.
Json fans();

// The readings under {sys_root}/class/hwmon. A fan whose speed or group name
// cannot be read or parsed is left out (logged at debug level); an
// unreadable label is empty.
Json read_fans(const std::string& sys_root);

namespace host {
extern const CollectorDescriptor FANS_COLLECTOR;
}  // namespace host

}  // namespace qv
