#include "host/load_average.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace qv {

Json load_average_from_loads(const std::uint64_t (&loads)[3]) {
    constexpr double SCALE = 65536.0;  // 1 << SI_LOAD_SHIFT
    return Json::array({static_cast<double>(loads[0]) / SCALE, static_cast<double>(loads[1]) / SCALE,
                        static_cast<double>(loads[2]) / SCALE});
}

Json load_average() {
#if defined(__linux__)
    // One system call; /proc/loadavg shows the same figures rounded to two
    // decimals.
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) throw std::system_error(errno, std::generic_category(), "sysinfo");
    const std::uint64_t loads[3] = {info.loads[0], info.loads[1], info.loads[2]};
    return load_average_from_loads(loads);
#else
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) != 3) throw std::runtime_error("getloadavg failed");
    return Json::array({avg[0], avg[1], avg[2]});
#endif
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
