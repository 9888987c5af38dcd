#pragma once
// The 1-, 5- and 15-minute load averages.
#include <string>

#include "core/json.h"
#include "host/procfs.h"

namespace qv {

// Collector (sample key `load_average`): an array of three numbers.
Json load_average();

// The three averages from {proc_root}/loadavg. Throws when the file cannot
// be read or does not start with three numbers.
Json load_average_from(const std::string& proc_root);

}  // namespace qv
