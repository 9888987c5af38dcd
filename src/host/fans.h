#pragma once
// Fan sensors of the host.
#include "core/collector.h"

#include "core/json.h"

namespace qv {

// Collector (sample key `fans`): sensor group name -> array of
// [label, speed in RPM] readings. An empty object where the system offers no
// fan sensors.
Json fans();

namespace host {
extern const CollectorDescriptor FANS_COLLECTOR;
}  // namespace host

}  // namespace qv
