/*
 * Turns the platform's three fixed-point load figures into a JSON array of ordinary numbers and
 * registers the result as a collector for POSIX systems. Fetching and arithmetic are separate
 * functions, so the conversion can run on given figures without asking the system.
 */
#include "host/load_average.h"

#include "platform/load.h"

namespace qv {

// Dividing as double keeps the fraction: 98304 / 65536 gives 1.5.
Json load_average_from_loads(const std::uint64_t (&loads)[3]) {
    constexpr double SCALE = 65536.0;  // 1 << SI_LOAD_SHIFT
    return Json::array({static_cast<double>(loads[0]) / SCALE, static_cast<double>(loads[1]) / SCALE,
                        static_cast<double>(loads[2]) / SCALE});
}

Json load_average() {
    const auto figures = platform::load_figures();
    // The converter takes a reference to an array of exactly three, so the figures are copied into
    // one.
    const std::uint64_t loads[3] = {figures[0], figures[1], figures[2]};
    return load_average_from_loads(loads);
}

}  // namespace qv

// --- descriptor ------------------------------------------------------------------
namespace qv::host {
namespace {
constexpr Capability LOAD_AVERAGE{
    .name = "load_average",
    .rank = 30,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/loadavg"),
    .windows = CapabilityCheck::absent(),
};
}  // namespace

// Collected by the loop in every cycle, not gated by its capability.
const CollectorDescriptor LOAD_AVERAGE_COLLECTOR{
    .config_key = "",
    .rows = {{"load_average", "load_average", call<load_average>}},
    .reports = {&LOAD_AVERAGE},
    .systems = Systems::posix,
};
}  // namespace qv::host
