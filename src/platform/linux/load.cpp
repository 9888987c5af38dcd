#include "platform/load.h"

#include <sys/sysinfo.h>

#include <cerrno>
#include <system_error>

namespace qv::platform {

std::array<std::uint64_t, 3> load_figures() {
    // One system call; /proc/loadavg shows the same figures rounded to two
    // decimals.
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) throw std::system_error(errno, std::generic_category(), "sysinfo");
    return {info.loads[0], info.loads[1], info.loads[2]};
}

}  // namespace qv::platform
