// Windows has no system-wide file table: its figure is the handle count
// (host/files.cpp); the Linux figures are 0 there.
#include "host/files.h"

namespace qv {

std::vector<std::int64_t> file_handles_stats() { return {0, 0, 0}; }

Json file_handles_used() { return 0; }

Json file_handles_limit() { return 0; }

}  // namespace qv
