/*
 * Declares the descriptor of the temperature collector: its one row calls temperatures(), and its
 * gate is a capability checked through hwmon on POSIX and through a sensors check on Windows.
 */
#include "host/temperatures.h"

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability TEMPERATURES{
    .name = "temperatures",
    .rank = 100,
    .section = BannerSection::sensors,
    .hint = "no accessible sensors",
    .posix = CapabilityCheck::hwmon("/sys/class/hwmon"),
    .windows = CapabilityCheck::sensors("temperatures"),
};
}  // namespace

const CollectorDescriptor TEMPERATURES_COLLECTOR{
    .config_key = "temperatures",
    .rows = {{"temperatures", "temperatures", call<temperatures>}},
    .gate = &TEMPERATURES,
};
}  // namespace qv::host
