#pragma once
// The kernel's load figures, where the system has them.
#include <array>
#include <cstdint>

namespace qv::platform {

// The 1-, 5- and 15-minute load figures in the kernel's fixed point (16 bits
// of fraction, sysinfo(2) `loads`). Throws std::system_error when the call
// fails, std::runtime_error on a system without load averages (Windows).
std::array<std::uint64_t, 3> load_figures();

}  // namespace qv::platform
