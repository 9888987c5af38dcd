#pragma once
// The file-handle figure of Windows, which has no system-wide file table:
// the handle count of all processes, through the Performance Data Helper.
#include "core/json.h"
#include "host/files.h"
#include "platform/windows_handles.h"

namespace qv {

// Collector of the agent loop (sample key `handle_count`).
Json handle_count();

// The handle count through `pdh`: null when `pdh` is null (no PDH support)
// or any PDH step fails (logged at debug level).
Json handle_count_with(platform::PdhApi* pdh);

}  // namespace qv
