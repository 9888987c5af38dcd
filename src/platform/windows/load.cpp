/*
 * Answers the load query by throwing, so callers must handle the exception.
 */
#include "platform/load.h"

#include <stdexcept>

namespace qv::platform {

std::array<std::uint64_t, 3> load_figures() { throw std::runtime_error("Windows has no load averages"); }

}  // namespace qv::platform
