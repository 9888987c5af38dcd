#include "host/fans.h"

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability FANS{
    .name = "fans",
    .rank = 110,
    .section = BannerSection::sensors,
    .hint = "no accessible sensors",
    .posix = CapabilityCheck::hwmon("/sys/class/hwmon"),
    .windows = CapabilityCheck::sensors("fans"),
};
}  // namespace

// Decided on POSIX by the same temperature-sensor check as `temperatures`.
const CollectorDescriptor FANS_COLLECTOR{
    .config_key = "fans",
    .rows = {{"fans", "fans", call<fans>}},
    .gate = &FANS,
};
}  // namespace qv::host
