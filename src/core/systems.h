#pragma once
// The systems the agent is built for, and the one this build is for: the
// build decides it (CMake's system, which also picks the system folders the
// build compiles), never a check at run time.
#include <string_view>

#include "build_config.h"

namespace qv {

// The systems a collector or a capability exists on: POSIX covers Linux and
// every family other than Windows.
enum class Systems : unsigned char { none = 0, posix = 1, windows = 2, all = 3 };

// The system this build is for: Systems::windows or Systems::posix.
inline constexpr Systems BUILT_FOR = std::string_view(QV_SYSTEM_FOLDER) == "windows" ? Systems::windows : Systems::posix;

// Whether `systems` includes `system`.
constexpr bool exists_on(Systems systems, Systems system) {
    return (static_cast<unsigned>(systems) & static_cast<unsigned>(system)) != 0;
}
constexpr bool exists_on(Systems systems, bool windows) {
    return exists_on(systems, windows ? Systems::windows : Systems::posix);
}

}  // namespace qv
