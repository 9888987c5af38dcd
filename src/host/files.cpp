/*
 * Holds what the file handle collectors share: their capability, and a row function that ignores
 * its options and yields null.
 */
#include "host/files.h"

namespace qv::host::detail {

constexpr Capability FILE_HANDLES{
    .name = "file_handles",
    .rank = 70,
    .section = BannerSection::core,
    .hint = "",
    .posix = CapabilityCheck::readable("/proc/sys/fs/file-nr"),
    .windows = CapabilityCheck::always(),
};

Json not_on_this_system(const Json&) { return nullptr; }

}  // namespace qv::host::detail
