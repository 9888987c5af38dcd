#pragma once
// The 1-, 5- and 15-minute load averages.
#include "core/collector.h"
#include <cstdint>

#include "core/json.h"

namespace qv {

// Collector (sample key `load_average`): an array of three numbers.
Json load_average();

// The kernel's fixed-point load figures (sysinfo(2) `loads`, 16 bits of
// fraction) as the three averages, at the kernel's full precision.
Json load_average_from_loads(const std::uint64_t (&loads)[3]);

namespace host {
extern const CollectorDescriptor LOAD_AVERAGE_COLLECTOR;
}  // namespace host

}  // namespace qv
