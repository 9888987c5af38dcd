#pragma once
// Linux's temperature and fan sensors: the kernel's hwmon class (thermal
// zones when no hwmon device reports a temperature) under a /sys root.
#include <string>

#include "core/json.h"

namespace qv {

// The readings under {sys_root}/class/hwmon (or {sys_root}/class/thermal).
// A sensor whose current value or group name cannot be read or parsed is
// left out; an unreadable or malformed threshold is null, an unreadable
// label empty. Never throws for a sensor's files.
Json read_temperatures(const std::string& sys_root);

// The readings under {sys_root}/class/hwmon. A fan whose speed or group name
// cannot be read or parsed is left out (logged at debug level); an
// unreadable label is empty.
Json read_fans(const std::string& sys_root);

}  // namespace qv
