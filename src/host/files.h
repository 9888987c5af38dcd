#pragma once
// File handles: allocated and maximum on Linux (/proc/sys/fs/file-nr,
// host/linux/files.h), the handle count of all processes on Windows
// (host/windows/files.h). Each system has the collector of its own figures;
// the other system's collector exists there only to be left out.
#include "core/collector.h"

namespace qv {

namespace host {
// Sample keys `file_handles_used`, `file_handles_limit` (POSIX) and
// `handle_count` (Windows), collected by the loop in every cycle.
extern const CollectorDescriptor FILE_HANDLES_COLLECTOR;
extern const CollectorDescriptor HANDLE_COUNT_COLLECTOR;
}  // namespace host

namespace host::detail {
// The capability both collectors report.
extern const Capability FILE_HANDLES;
// The row function of the collector of the other system, which the registry
// never calls (a collector of every cycle is left out where it does not
// exist): null.
Json not_on_this_system(const Json& options);
}  // namespace host::detail

}  // namespace qv
